"""Stand-in for the unit's Python application on a host. The launcher runs it
as python_main.py: it drives the firmware through libcorvina as the real
application does, and runs until its standard input says "stop" or ends;
host-sim writes that line when the simulation stops."""
import os
import sys
import threading

import libcorvina as corvina
import libvantor

root = os.environ.get("AMP_ROOT", "")


def say(*words):
    print("host-sim app:", *words, flush=True)


def main():
    # The launcher's memory watcher reads the application's process id here.
    with open(root + "/tmp/vexo-cp.pid", "w") as f:
        f.write(str(os.getpid()))

    corvina.SetupLogging("preamp")
    corvina.CreateSubsystems()
    say("subsystems created, software version", corvina.GetSoftwareVersion())

    stop = threading.Event()

    def wait_for_stop():
        for line in sys.stdin:
            if line.strip() == "stop":
                break
        stop.set()

    threading.Thread(target=wait_for_stop, daemon=True).start()

    # The warnings queued for the application's own display; nobody shows
    # them here, so they are drained to keep the queue short.
    queue = libvantor.Logger()
    while not stop.wait(1.0):
        while not queue.messageQueueEmpty():
            queue.getMessage()

    say("stopping")
    corvina.CleanupSubsystems()
    say("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())

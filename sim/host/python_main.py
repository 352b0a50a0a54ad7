"""Stand-in for the unit's Python application on a host: it drives the
firmware through libcorvina as the real application does, and shows what
reaches the hardware. The launcher runs it as python_main.py."""
import os
import sys
import time

import libcorvina as corvina
import libvantor

RUN_SECONDS = float(os.environ.get("HOST_SIM_APP_SECONDS", "8"))
root = os.environ.get("AMP_ROOT", "")

# The launcher's memory watcher reads the application's process id here.
with open(root + "/tmp/vexo-cp.pid", "w") as f:
    f.write(str(os.getpid()))

corvina.SetupLogging("preamp")
corvina.CreateSubsystems()
print("host-sim app: subsystems created, software version", corvina.GetSoftwareVersion(), flush=True)

steps = [("master volume -30.0 dB", lambda s: s.SetMasterVolume(-300)),
         ("input 2", lambda s: s.SetCurrentInput(2)),
         ("master volume -20.0 dB", lambda s: s.SetMasterVolume(-200)),
         ("mute", lambda s: s.SetMute(True)),
         ("unmute", lambda s: s.SetMute(False))]
queue = libvantor.Logger()
end = time.monotonic() + RUN_SECONDS
for name, change in steps:
    setting = corvina.GetPreampSettingLock()
    change(setting)
    shown = setting.GetMasterVolumeString()
    corvina.ReleasePreampSettingLock(setting)
    print("host-sim app:", name, "->", shown, flush=True)
    time.sleep(min(1.0, max(0.0, end - time.monotonic())))

warnings = []
while not queue.messageQueueEmpty():
    warnings.append(queue.getMessage().message)
print("host-sim app: %d warnings queued for the application, the last: %s"
      % (len(warnings), warnings[-1] if warnings else "-"), flush=True)

time.sleep(max(0.0, end - time.monotonic()))
corvina.CleanupSubsystems()
print("host-sim app: done", flush=True)
sys.exit(0)

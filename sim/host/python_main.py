"""Stand-in for the unit's Python application on a host. The launcher runs it
as python_main.py: it drives the firmware through libcorvina as the real
application does, starts the Lua thread on the user-interface script, and
runs until its standard input says "stop" or ends; host-sim writes that line
when the simulation stops.

With SDL_VIDEODRIVER=x11 it first checks that the X display answers, and
keeps that connection open for the whole run (an X server without -noreset
resets when its last client leaves, and refuses clients meanwhile); when the
display does not answer, the panel goes to the picture instead. Without a
window, the script saves the panel as a BMP picture (HOST_SIM_PANEL_BMP)
whenever it changes and this application turns it into the PNG picture that
host-sim names (HOST_SIM_PANEL_PICTURE).

It says when the unit goes into standby and leaves it."""
import argparse
import ctypes
import ctypes.util
import os
import select
import struct
import sys
import threading
import time
import zlib

if __name__ == "__main__":
    # Before the firmware's modules load: --help runs nothing.
    argparse.ArgumentParser(description=__doc__.split("\n\n")[0]).parse_args()

import libcorvina as corvina  # noqa: E402
import libvantor  # noqa: E402

root = os.environ.get("AMP_ROOT", "")


def say(*words):
    # One write for the whole line: unbuffered (PYTHONUNBUFFERED), print
    # writes word by word, and the firmware's log lines, written from other
    # threads to the same output, would land inside the line.
    sys.stdout.write(" ".join(["host-sim app:", *map(str, words)]) + "\n")
    sys.stdout.flush()


def bmp_to_png(bmp, png):
    """Converts a 24-bit uncompressed BMP (as SDL saves one) to an RGB PNG,
    written to a neighbour and renamed into place."""
    with open(bmp, "rb") as f:
        data = f.read()
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bits, compression = struct.unpack_from("<iiHHI", data, 18)
    if bits != 24 or compression != 0:
        raise ValueError("%s: a %d-bit picture with compression %d" % (bmp, bits, compression))
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(abs(height)):
        # Bottom-up unless the height is negative; BGR to RGB.
        source = height - 1 - y if height > 0 else y
        line = data[offset + source * stride: offset + source * stride + width * 3]
        rgb = bytearray(line)
        rgb[0::3], rgb[2::3] = line[2::3], line[0::3]
        rows.append(b"\0" + bytes(rgb))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, abs(height), 8, 2, 0, 0, 0)
    with open(png + ".part", "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))
    os.replace(png + ".part", png)


class PanelPicture:
    """Turns each new BMP of the panel into the PNG picture."""

    def __init__(self):
        self.bmp = os.environ.get("HOST_SIM_PANEL_BMP")
        self.png = os.environ.get("HOST_SIM_PANEL_PICTURE")
        self.seen = None

    def refresh(self):
        if not self.bmp or not self.png:
            return
        try:
            stamp = os.stat(self.bmp).st_mtime_ns
        except FileNotFoundError:
            return
        if stamp != self.seen:
            self.seen = stamp
            bmp_to_png(self.bmp, self.png)


def hold_display():
    """Chooses the window or the picture. For the window: an open connection
    to the display, or None (then the picture) when it does not answer."""
    if os.environ.get("SDL_VIDEODRIVER") != "x11":
        os.environ.pop("HOST_SIM_KEYS", None)
        return None
    display = os.environ.get("DISPLAY", "")
    connection = None
    name = ctypes.util.find_library("X11")
    if name:
        xlib = ctypes.CDLL(name)
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        connection = xlib.XOpenDisplay(display.encode()) or None
    if connection is None:
        say("the display %s does not answer; the panel is saved as a picture: %s"
            % (display, os.environ.get("HOST_SIM_PANEL_PICTURE")))
        os.environ["SDL_VIDEODRIVER"] = "dummy"
        os.environ.pop("HOST_SIM_KEYS", None)
        return None
    # The window is the panel: no picture. The script looks for the
    # window's keys itself, and needs no wake-up.
    os.environ.pop("HOST_SIM_PANEL_BMP", None)
    os.environ.pop("HOST_SIM_PANEL_PICTURE", None)
    os.environ.pop("HOST_SIM_PANEL_WAKE", None)
    say("the panel is a window on display", display)
    return connection


class PanelWake:
    """Wakes the panel script, which waits on the FIFO HOST_SIM_PANEL_WAKE
    when there is no window (pru-sim writes there when a control is used)."""

    def __init__(self):
        path = os.environ.get("HOST_SIM_PANEL_WAKE")
        # Read-write and without waiting, as pru-sim writes to it.
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK) if path else None

    def wake(self):
        if self.fd is None:
            return
        try:
            os.write(self.fd, b"\n")
        except BlockingIOError:
            pass  # full: the script has a wake-up to read already


class Standby:
    """Says when the unit goes into standby and when it leaves it."""

    def __init__(self):
        self.shown = None

    def refresh(self):
        standby = corvina.GetPreampSetting().GetStandby()
        if self.shown is not None and standby != self.shown:
            say("standby" if standby else "standby left")
        self.shown = standby


class RoomTable:
    """Says which units share the room whenever that changes."""

    def __init__(self):
        self.shown = None

    def refresh(self):
        table = corvina.RoomDeviceMap()
        corvina.GetPreampSetting().GetRoomDevices(table)
        entries = sorted("%s (%s, %s)" % (e.data().deviceName, e.data().deviceRoom, e.data().deviceMAC)
                         for e in table)
        if entries != self.shown:
            self.shown = entries
            say("room table:", "; ".join(entries) if entries else "no other unit")


def main():
    # The launcher's memory watcher reads the application's process id here.
    with open(root + "/tmp/vexo-cp.pid", "w") as f:
        f.write(str(os.getpid()))

    # Before any thread of the firmware reads the environment.
    display = hold_display()
    # The script says on this pipe when it has saved a new picture.
    saved, saved_in = os.pipe()
    os.environ["HOST_SIM_PANEL_SAVED"] = "/proc/self/fd/%d" % saved_in
    panel = PanelWake()
    corvina.SetupLogging("preamp")
    corvina.CreateSubsystems()
    say("subsystems created, software version", corvina.GetSoftwareVersion())
    corvina.StartLuaThread()
    say("Lua thread started on lua/preamp.lua")

    stop = threading.Event()

    def wait_for_stop():
        for line in sys.stdin:
            if line.strip() == "stop":
                break
        stop.set()
        os.write(saved_in, b"\n")

    threading.Thread(target=wait_for_stop, daemon=True).start()

    # The warnings queued for the application's own display; nobody shows
    # them here, so they are drained to keep the queue short.
    queue = libvantor.Logger()
    picture = PanelPicture()
    room = RoomTable()
    standby = Standby()
    standby.refresh()  # as the unit starts, before any key
    # A new picture is converted once the script says it is saved; the rest
    # is looked at once a second, when the panel script is woken too.
    next_look = time.monotonic() + 1
    while not stop.is_set():
        if select.select([saved], [], [], max(0, next_look - time.monotonic()))[0]:
            os.read(saved, 4096)
            picture.refresh()
        if time.monotonic() < next_look:
            continue
        next_look = time.monotonic() + 1
        while not queue.messageQueueEmpty():
            queue.getMessage()
        room.refresh()
        standby.refresh()
        panel.wake()

    say("stopping")
    picture.refresh()  # the last drawing, whenever it came
    corvina.StopLuaThread()
    panel.wake()  # the script may be waiting for its next pass
    corvina.CleanupSubsystems()
    say("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())

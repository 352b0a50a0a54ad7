"""Stand-in for the unit's Python application on a host. The launcher runs it
as python_main.py: it drives the firmware through libcorvina as the real
application does, starts the Lua thread on the user-interface script, and
runs until its standard input says "stop" or ends; host-sim writes that line
when the simulation stops.

Without a display, the script saves the panel as a BMP picture
(HOST_SIM_PANEL_BMP) and this application turns it into the PNG picture
that host-sim names (HOST_SIM_PANEL_PICTURE) each second."""
import os
import struct
import sys
import threading
import zlib

import libcorvina as corvina
import libvantor

root = os.environ.get("AMP_ROOT", "")


def say(*words):
    print("host-sim app:", *words, flush=True)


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

    threading.Thread(target=wait_for_stop, daemon=True).start()

    # The warnings queued for the application's own display; nobody shows
    # them here, so they are drained to keep the queue short.
    queue = libvantor.Logger()
    picture = PanelPicture()
    room = RoomTable()
    while not stop.wait(1.0):
        while not queue.messageQueueEmpty():
            queue.getMessage()
        picture.refresh()
        room.refresh()

    say("stopping")
    corvina.StopLuaThread()
    corvina.CleanupSubsystems()
    say("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())

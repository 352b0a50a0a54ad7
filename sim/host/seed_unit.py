"""Seeds a unit root for the host simulation: the files a unit leaves the
factory with (configuration, skin, identity), the application folder with
the stand-in application and user-interface script, and the outside tools
the firmware calls, answering as on a unit without internet.

    seed_unit.py ROOT [--name HOSTNAME] [--mac ADDRESS] [--uuid UUID] [--room ROOM]
"""
import argparse
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
APP_DIR = "home/root/8416"
SKIN_DIR = APP_DIR + "/skins/8416"

# Every key the settings model reads at start, with its factory value: a
# complete file logs no missing key.
INPUT_COUNT = 6
OUTPUT_COUNT = 3


def main_configuration(name, uuid, room):
    entries = [
        ("upnp_friendly_name", "Quellon 8416 " + name), ("upnp_uuid", uuid), ("product_room", room),
        ("model_name", "Q-8416"), ("device_type", "slave"),
        ("master_volume", "-300"), ("default_volume", "-300"), ("max_volume", "0"),
        ("volume_scale", "0"), ("volume_resolution", "1"), ("soft_level", "-200"),
        ("balance", "0"), ("blend", "0"), ("polarity", "0"), ("polarity_right", "0"),
        ("polarity_aux", "0"), ("current_input", "0"), ("current_aux", "0"),
        ("input_disabled", "0"), ("aux_disabled", "0"), ("aux_follows_main", "0"),
        ("display_brightness", "100"), ("remote_address", "2"), ("remote_control_id", "2"),
        ("update_server", "http://127.0.0.1:9"),
    ]
    for n in range(1, INPUT_COUNT + 1):
        entries += [("input_%d_name" % n, "Input %d" % n), ("input_%d_trim" % n, "0"),
                    ("input_%d_balance" % n, "0"), ("input_%d_polarity" % n, "0"),
                    ("input_%d_recordable" % n, "0"), ("input_%d_theater_mode" % n, "0")]
    for n in range(1, OUTPUT_COUNT + 1):
        entries += [("output_%d_name" % n, "Output %d" % n), ("output_%d_volume" % n, "0"),
                    ("output_%d_polarity" % n, "0")]
    return entries


# The panel script's fonts (regular and bold DejaVu under the skin's names)
# and the eleven skin images, one small icon each.
FONTS = [  # number, size, colour, bold
    (0, 28, "#BAB3FA", False), (1, 22, "#BAB3FA", False), (2, 24, "GRAY60", False),
    (3, 24, "#3BB676", False), (4, 56, "#DDDDDD", True),
]
IMAGE_COLOURS = [(0x3B, 0xB6, 0x76), (0xBA, 0xB3, 0xFA), (0xDD, 0xDD, 0xDD), (0xE0, 0x40, 0x40),
                 (0x40, 0x80, 0xE0), (0xE0, 0xC0, 0x40), (0x80, 0x80, 0x80), (0x40, 0xE0, 0xE0),
                 (0xE0, 0x80, 0x20), (0xA0, 0x40, 0xE0), (0x60, 0xC0, 0x60)]


def skin_configuration():
    entries = [("FONT_FILE", "AvenirNext-Regular.ttf")]
    for number, size, colour, bold in FONTS:
        entries += [("FONT_%d_SIZE" % number, str(size)), ("FONT_%d_COLOR" % number, colour),
                    ("FONT_%d_BOLD" % number, "1" if bold else "0")]
    entries += [("anim_id_%d" % n, "icon%d.bmp" % n) for n in range(len(IMAGE_COLOURS))]
    return entries


def write_config(path, entries):
    with open(path, "w") as f:
        for key, value in entries:
            f.write("%s %s\n" % (key, value))


def write_icon(path, colour, size=24):
    """A 24-bit BMP: a filled disc of the colour on black."""
    row = (size * 3 + 3) & ~3
    pixels = bytearray()
    centre = (size - 1) / 2.0
    for y in range(size):
        line = bytearray()
        for x in range(size):
            inside = (x - centre) ** 2 + (y - centre) ** 2 <= (size / 2.0 - 1) ** 2
            red, green, blue = colour if inside else (0, 0, 0)
            line += bytes((blue, green, red))
        pixels += line + bytes(row - len(line))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, size, size, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


def write_tool(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


# ether-wake: a magic packet for a MAC address that host-sim serves reaches
# that unit's simulated switch (a FIFO named by the address in
# /tmp/host-sim/wake, the simulation's private /tmp) at the port where the
# firmware looks for it. The FIFO is opened read-write: a switch that has
# gone never keeps the tool waiting.
WAKE_PORT = 3
ETHER_WAKE = """#!/bin/sh
echo "host-sim: ether-wake $*"
for word in "$@"; do
  to=/tmp/host-sim/wake/$(echo "$word" | tr 'A-F' 'a-f')
  if [ -p "$to" ]; then echo "magic %d" 1<>"$to"; fi
done
""" % WAKE_PORT


def seed(root, name, mac, uuid, room):
    app = os.path.join(root, APP_DIR)
    skin = os.path.join(root, SKIN_DIR)
    for folder in (app, skin, "tmp/amp-logs", "writeable/crashes", "etc", "dev", "proc", "bin",
                   "sys/class/net/eth0", "sys/class/gpio/gpio49", "sys/class/pwm/pwmchip1/pwm0"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)

    # The application logs into "logout", which the launcher insists points here.
    os.symlink("/tmp/amp-logs", os.path.join(app, "logout"))
    shutil.copy(os.path.join(HERE, "python_main.py"), app)
    if os.path.isdir(os.path.join(HERE, "lua")):
        shutil.copytree(os.path.join(HERE, "lua"), os.path.join(app, "lua"))

    fonts = "/usr/share/fonts/truetype/dejavu/"
    os.symlink(fonts + "DejaVuSans.ttf", os.path.join(skin, "AvenirNext-Regular.ttf"))
    os.symlink(fonts + "DejaVuSans-Bold.ttf", os.path.join(skin, "AvenirNext-Bold.ttf"))
    write_config(os.path.join(skin, "skinconfig"), skin_configuration())
    # Loaded at start (memload), not on first use (discload).
    images = os.path.join(skin, "images", "memload")
    os.makedirs(images)
    for n, colour in enumerate(IMAGE_COLOURS):
        write_icon(os.path.join(images, "icon%d.bmp" % n), colour)

    write_config(os.path.join(root, "writeable/config"), main_configuration(name, uuid, room))
    with open(os.path.join(root, "etc/hostname"), "w") as f:
        f.write(name + "\n")
    with open(os.path.join(root, "version"), "w") as f:
        f.write("0.81\n")
    with open(os.path.join(root, "sys/class/net/eth0/address"), "w") as f:
        f.write(mac + "\n")

    # Outside tools: python is Debian's interpreter; ping answers for the
    # simulation, which sends nothing (the clock is set); sync and the
    # crash-log upload only say what they were asked.
    write_tool(os.path.join(root, "bin/python"), '#!/bin/sh\nexec /usr/bin/python3 "$@"\n')
    write_tool(os.path.join(root, "bin/ping"),
               '#!/bin/sh\necho "host-sim: ping $*: answered by the simulation, no packet sent"\n')
    write_tool(os.path.join(root, "bin/sync"), '#!/bin/sh\necho "host-sim: sync"\n')
    write_tool(os.path.join(root, "bin/ether-wake"), ETHER_WAKE)
    write_tool(os.path.join(app, "upload_dir_to_s3.py"),
               'import sys\nprint("host-sim: would upload", sys.argv[1:], flush=True)\n')


def main():
    parser = argparse.ArgumentParser(description="Seeds a unit root for the host simulation.")
    parser.add_argument("root", help="the unit root (AMP_ROOT), an existing empty folder")
    parser.add_argument("--name", default="quellon-8416-0042",
                        help="host name; its part after the last '-' is the serial number")
    parser.add_argument("--mac", default="02:1a:2b:3c:4d:5e", help="the unit's MAC address")
    parser.add_argument("--uuid", default="5e8a7c10-8416-4000-8000-021a2b3c4d5e",
                        help="the UUID of the unit's UPnP device")
    parser.add_argument("--room", default="Living Room", help="the room the unit stands in")
    args = parser.parse_args()
    seed(args.root, args.name, args.mac, args.uuid, args.room)


if __name__ == "__main__":
    main()

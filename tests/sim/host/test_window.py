"""The panel in a window on an X server: it shows, keys typed in it act as
on the console (q there stops the run), and a display that does not answer
leaves the panel to the picture."""
import ctypes.util
import os
import re
import shutil
import struct

import pytest

from conftest import HOST_SIM, needs_namespaces, read_text, run_with_private_tmp
from patience import TIME_SCALE

pytestmark = [needs_namespaces, pytest.mark.timeout(300)]

HERE = os.path.dirname(os.path.abspath(__file__))

needs_x = pytest.mark.skipif(
    shutil.which("Xvfb") is None or shutil.which("xwd") is None or not ctypes.util.find_library("Xtst"),
    reason="Xvfb, xwd and libXtst come with scripts/setup.sh")

# A plain X server (no -noreset: it resets whenever its last client leaves)
# and the run on it. Keys are typed in the window once the console shows
# its key line: = and the shifted + and ? act as typed on the console; the
# screen is taken once the volume has changed; q typed in the window ends
# the run.
WINDOW_RUN = r"""
out=$HOST_SIM_TEST_DIR
Xvfb -displayfd 5 -nolisten tcp -screen 0 640x400x24 5>"$out/display" 2>"$out/xvfb.log" &
xvfb=$!
until [ -s "$out/display" ]; do kill -0 $xvfb; sleep 0.05; done
export DISPLAY=:$(cat "$out/display")
bash "$HOST_SIM" --keep </dev/null >"$out/run.log" 2>&1 &
sim=$!
await() {  # a line in the run's log, while the run lasts
  until grep -q -- "$1" "$out/run.log"; do kill -0 $sim; sleep 0.05; done
}
await "^keys: "
python3 "$XKEYS" equal plus question
await "^pru-sim: write [0-9]* 1 .* output-1$"
until [ "$(grep -c "^keys: " "$out/run.log")" -ge 2 ]; do kill -0 $sim; sleep 0.05; done
xwd -root -silent -display "$DISPLAY" -out "$out/screen.xwd"
python3 "$XKEYS" q
status=0
wait $sim || status=$?
kill $xvfb
exit $status
"""


def xwd_colours(path):
    """Width, height and the set of pixel values of a true-colour XWD dump
    (big-endian header, then the colour map, then the rows)."""
    with open(path, "rb") as f:
        data = f.read()
    header = struct.unpack_from(">20I", data, 0)
    header_size, version, width, height = header[0], header[1], header[4], header[5]
    bytes_per_line, colours = header[12], header[19]
    assert version == 7
    pixel = bytes_per_line // width
    start = header_size + colours * 12
    values = set()
    for y in range(height):
        row = start + y * bytes_per_line
        values.update(data[row + x * pixel: row + (x + 1) * pixel] for x in range(width))
    return width, height, values


@needs_x
def test_the_panel_shows_in_a_window_and_takes_keys(unit_tmp):
    result = run_with_private_tmp(
        WINDOW_RUN, [unit_tmp],
        {"HOST_SIM": HOST_SIM, "TMPDIR": unit_tmp, "HOST_SIM_TEST_DIR": unit_tmp,
         "XKEYS": os.path.join(HERE, "xkeys.py")}, timeout=240 * TIME_SCALE)
    log = read_text(os.path.join(unit_tmp, "run.log"))
    assert result.returncode == 0, result.stderr + log[-3000:]
    assert re.search(r"^Front panel: a window on display :\d+ \(else a picture: .*\)$", log, re.M)
    assert re.search(r"^host-sim app: the panel is a window on display :\d+$", log, re.M)
    # Each typed character, shifted or not, as on the console: ? shows the key line again.
    assert re.findall(r"^key (.): ", log, re.M) == ["=", "+"]
    assert re.search(r"^key \+: volume knob \+1$", log, re.M)
    assert len(re.findall(r"^keys: ", log, re.M)) == 2
    assert "Saved crash logs: none" in log
    root = re.search(r"^Unit root: (.*)$", log, re.M).group(1)
    assert not os.path.exists(os.path.join(root, "panel.png"))
    console = read_text(os.path.join(root, "console.log"))
    assert "Problem calling lua" not in console
    width, height, values = xwd_colours(os.path.join(unit_tmp, "screen.xwd"))
    assert (width, height) == (640, 400)
    # The panel's text, bar and background: many colours on an empty screen.
    assert len(values) > 20


# A display whose socket is there but whose server does not answer.
DEAD_DISPLAY_RUN = r"""
mkdir -p /tmp/.X11-unix
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' /tmp/.X11-unix/X77
DISPLAY=:77 bash "$HOST_SIM" --keep </dev/null >"$HOST_SIM_TEST_DIR/run.log" 2>&1 &
sim=$!
until grep -q "^keys: " "$HOST_SIM_TEST_DIR/run.log"; do kill -0 $sim; sleep 0.05; done
kill -TERM $sim
wait $sim
"""


def test_a_display_that_does_not_answer_leaves_the_panel_to_the_picture(unit_tmp):
    result = run_with_private_tmp(
        DEAD_DISPLAY_RUN, [unit_tmp], {"HOST_SIM": HOST_SIM, "TMPDIR": unit_tmp, "HOST_SIM_TEST_DIR": unit_tmp},
        timeout=240 * TIME_SCALE)
    log = read_text(os.path.join(unit_tmp, "run.log"))
    assert result.returncode == 0, result.stderr + log[-3000:]
    root = re.search(r"^Unit root: (.*)$", log, re.M).group(1)
    assert ("host-sim app: the display :77 does not answer; the panel is saved as a picture: %s/panel.png"
            % root) in log.splitlines()
    assert "Saved crash logs: none" in log
    assert os.path.exists(os.path.join(root, "panel.png"))
    console = read_text(os.path.join(root, "console.log"))
    assert "Problem calling lua" not in console
    assert "no video mode" not in console

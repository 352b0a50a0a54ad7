"""The host simulation as a person runs it: scripts/host-sim.sh with keys on
its console, stopped by a key, by Ctrl-C or by --seconds."""
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

import pytest

SOURCE = os.environ["QUELLON_SOURCE_DIR"]
BUILD = os.environ["QUELLON_BINARY_DIR"]
HOST_SIM = os.path.join(SOURCE, "scripts", "host-sim.sh")
RUN_HOST = os.path.join(SOURCE, "scripts", "run-host.sh")

pytestmark = pytest.mark.timeout(180)

needs_namespaces = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None,
    reason="the host simulation needs root for its private namespaces")


class HostSim:
    """A running host-sim.sh in its own session (as at a terminal), its
    output lines collected as they come."""

    def __init__(self, tmp_path, *args, env=None):
        self.lines = []
        self._new = queue.Queue()
        self.proc = subprocess.Popen(
            ["bash", HOST_SIM, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, start_new_session=True,
            env=dict(os.environ, TMPDIR=str(tmp_path), **(env or {})))
        threading.Thread(target=self._read, daemon=True).start()
        self.root = self.wait_for(r"^Unit root: (.*)$").group(1)

    def _read(self):
        for line in self.proc.stdout:
            self._new.put(line.rstrip("\n"))
        self._new.put(None)

    def wait_for(self, pattern, timeout=60.0):
        """The match of the first line (seen before or coming) that matches."""
        regex = re.compile(pattern)
        for line in self.lines:
            if regex.search(line):
                return regex.search(line)
        end = time.monotonic() + timeout
        while True:
            try:
                line = self._new.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                pytest.fail("no line matching %r within %s s; last lines:\n%s"
                            % (pattern, timeout, "\n".join(self.lines[-30:])))
            if line is None:
                pytest.fail("host-sim ended without a line matching %r; last lines:\n%s"
                            % (pattern, "\n".join(self.lines[-30:])))
            self.lines.append(line)
            if regex.search(line):
                return regex.search(line)

    def keys(self, text):
        self.proc.stdin.write(text)
        self.proc.stdin.flush()

    def ctrl_c(self):
        os.killpg(self.proc.pid, signal.SIGINT)

    def finish(self, timeout=60):
        """Waits for the end; the lines that followed."""
        assert self.proc.wait(timeout=timeout) == 0
        while True:
            line = self._new.get(timeout=10)
            if line is None:
                return self.lines
            self.lines.append(line)

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


@pytest.fixture
def unit_tmp():
    """A short folder for unit roots: the simulators' socket paths under the
    root must fit in 107 bytes, which pytest's own folders may not."""
    folder = tempfile.mkdtemp(prefix="hs-")
    yield folder
    shutil.rmtree(folder)


@pytest.fixture
def host_sim(unit_tmp):
    started = []

    def start(*args, **kwargs):
        sim = HostSim(unit_tmp, *args, **kwargs)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.kill()


def summary(lines):
    return {k: v for k, _, v in (line.partition(": ") for line in lines)
            if k in ("Application logs", "Saved crash logs", "Main configuration")}


@pytest.mark.parametrize("command", [
    [HOST_SIM, "--help"], [RUN_HOST, "--help"],
    [os.path.join(BUILD, "bin", "pru-sim"), "--help"],
    [os.path.join(BUILD, "bin", "power-register-sim"), "--help"],
    [os.path.join(BUILD, "bin", "switch-sim"), "--help"],
])
def test_help_is_shown_and_nothing_made(tmp_path, command):
    if command[0].endswith(".sh"):
        command = ["bash"] + command
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=30,
                            env=dict(os.environ, TMPDIR=str(tmp_path), AMP_ROOT=str(tmp_path)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: ")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("command", [
    ["bash", HOST_SIM, "--seconds"], ["bash", HOST_SIM, "--bogus"],
    [os.path.join(BUILD, "bin", "switch-sim"), "--bogus"],
    [os.path.join(BUILD, "bin", "pru-sim"), "--bogus"],
])
def test_bad_arguments_are_refused_and_nothing_made(tmp_path, command):
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=30,
                            env=dict(os.environ, TMPDIR=str(tmp_path), AMP_ROOT=str(tmp_path)))
    assert result.returncode == 2
    assert "usage: " in result.stderr
    assert os.listdir(tmp_path) == []


@needs_namespaces
def test_unit_runs_until_stopped_and_closes_with_its_summary(host_sim, unit_tmp):
    had_amp_logs = os.path.exists("/tmp/amp-logs")
    sim = host_sim("--headless")
    sim.wait_for(r"^keys: ")
    sim.wait_for(r"subsystems created")
    # Longer than the old stand-in application lived: it runs on.
    time.sleep(10)
    sim.keys("hq")
    lines = sim.finish()

    assert sum(line.startswith("keys: ") for line in lines) == 2
    assert not [line for line in lines if "has no entry for the key" in line]
    assert "host-sim app: stopped" in lines
    assert summary(lines) == {"Application logs": sim.root + "/tmp/amp-logs",
                              "Saved crash logs": "none",
                              "Main configuration": sim.root + "/writeable/config"}
    assert os.listdir(os.path.join(sim.root, "tmp", "amp-logs"))
    # The peer beside it: a unit of its own, started and stopped with it.
    peer = sim.root + "/peer"
    assert "Peer unit root: %s (its console: %s/console.log)" % (peer, peer) in lines
    peer_lines = peer_console(sim)
    assert "host-sim app: stopped" in peer_lines
    assert not [line for line in peer_lines if "has no entry for the key" in line]
    assert os.listdir(peer + "/tmp/amp-logs")
    # Nothing but the unit root was made, here or in the host's /tmp.
    assert os.listdir(unit_tmp) == [os.path.basename(sim.root)]
    assert os.path.exists("/tmp/amp-logs") == had_amp_logs


def read_when_changed(path, old, timeout=20.0):
    """The picture's bytes once they exist and differ from `old`."""
    end = time.monotonic() + timeout
    while True:
        if os.path.exists(path):
            with open(path, "rb") as f:
                data = f.read()
            if data != old:
                return data
        assert time.monotonic() < end, "%s did not change within %s s" % (path, timeout)
        time.sleep(0.2)


@needs_namespaces
def test_keys_reach_the_simulated_pru_and_the_panel(host_sim):
    sim = host_sim("--headless")
    picture = sim.wait_for(r"^Front panel picture \(saved each second\): (.*)$").group(1)
    assert picture == sim.root + "/panel.png"
    sim.wait_for(r"Lua thread started")
    first = read_when_changed(picture, None)
    assert first.startswith(b"\x89PNG\r\n\x1a\n")

    # The volume knob: the attenuator words of the three outputs.
    sim.keys("+")
    sim.wait_for(r"^key \+: volume knob \+1$")
    volume = sim.wait_for(r"^pru-sim: write \d+ 1 (0x[0-9a-f]+) \1 output-1$").group(1)
    sim.wait_for(r"^pru-sim: write \d+ 3 0x[0-9a-f]+ 0x[0-9a-f]+ output-3$")
    # Mute from the remote: every output switched off.
    sim.keys("m")
    sim.wait_for(r"^key m: remote: mute$")
    sim.wait_for(r"^pru-sim: write \d+ 1 0x1ffd 0x1ffd output-1$")
    # The input knob: the selector word.
    sim.keys("]")
    selector = sim.wait_for(r"^pru-sim: write \d+ 0 (0x[0-9a-f]+) \1 selector$").group(1)
    read_when_changed(picture, first)

    sim.keys("q")
    lines = sim.finish()
    assert volume != "0x1ffd"
    assert [line for line in lines if re.match(r"pru-sim: write \d+ 0 %s " % selector, line)]
    assert summary(lines)["Saved crash logs"] == "none"


def room_table_line(serial, mac):
    return "host-sim app: room table: Quellon 8416 quellon-8416-%s (Living Room, %s)" % (serial, mac)


def peer_console(sim):
    with open(sim.root + "/peer/console.log") as f:
        return f.read().splitlines()


def unit_with_its_peer_in_the_room(host_sim):
    sim = host_sim("--headless")
    sim.wait_for("^" + re.escape(room_table_line("0043", "02:1a:2b:3c:4d:5f")) + "$")
    return sim


@needs_namespaces
@pytest.mark.usefixtures("multicast_interface")
def test_the_peer_enters_the_room_table(host_sim):
    sim = unit_with_its_peer_in_the_room(host_sim)
    # The peer finds the unit on its own schedule: wait for it before quitting.
    end = time.monotonic() + 30
    while room_table_line("0042", "02:1a:2b:3c:4d:5e") not in peer_console(sim):
        assert time.monotonic() < end, "\n".join(peer_console(sim)[-20:])
        time.sleep(0.2)
    sim.keys("q")
    sim.finish()


@needs_namespaces
@pytest.mark.usefixtures("multicast_interface")
def test_leaving_standby_wakes_the_peer_through_its_simulated_switch(host_sim):
    sim = unit_with_its_peer_in_the_room(host_sim)
    sim.keys("s")
    sim.wait_for(r"^key s: remote: standby$")
    # Standby switches the attenuators off (power-down words).
    sim.wait_for(r"^pru-sim: write \d+ 1 0x1ffc 0x1ffc output-1$")
    sim.keys("s")
    sim.wait_for(r"Waking up room: Living Room")
    sim.wait_for(r"Executing command: ether-wake 02:1a:2b:3c:4d:5f")
    sim.keys("q")
    sim.finish()
    assert "switch-sim: magic packet on port 1 detected" in peer_console(sim)


@needs_namespaces
@pytest.mark.usefixtures("ignored_signals_stay_ignored")
def test_ctrl_c_stops_the_unit_in_order(host_sim):
    sim = host_sim("--headless")
    sim.wait_for(r"subsystems created")
    sim.ctrl_c()
    lines = sim.finish()
    assert "host-sim app: stopped" in lines
    assert summary(lines)["Saved crash logs"] == "none"
    assert not [line for line in lines if "SPI Error" in line]


@needs_namespaces
def test_unit_root_too_long_for_the_sockets_is_refused(tmp_path):
    deep = tmp_path / ("d" * 80)
    deep.mkdir()
    result = subprocess.run(["bash", HOST_SIM, "--headless"], capture_output=True, text=True,
                            timeout=30, env=dict(os.environ, TMPDIR=str(deep)))
    assert result.returncode == 1
    assert "too long for the simulators' sockets" in result.stderr
    assert os.listdir(deep) == []


# Runs host-sim against an Xvfb server in a private /tmp (the server's socket
# and lock stay out of the host's /tmp; the unit folder and a build in /tmp
# are bound back), and
# takes a screenshot of the whole screen while the panel shows.
WINDOW_RUN = r"""
set -euo pipefail
keep=$1
fds=()
for path in "$@"; do exec {fd}<"$path"; fds+=("$fd"); done
mount -t tmpfs -o mode=1777 window-test-tmp /tmp
for fd in "${fds[@]}"; do
  path=$(readlink "/proc/self/fd/$fd")
  mkdir -p "$path"
  mount --no-canonicalize --bind "/proc/self/fd/$fd" "$path"
done
Xvfb -displayfd 5 -nolisten tcp -noreset -screen 0 640x400x24 5>"$keep/display" &
xvfb=$!
for _ in $(seq 100); do [ -s "$keep/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$keep/display")
# Ready once a client is served (the display number comes a little earlier).
for _ in $(seq 100); do xwd -root -silent -out /dev/null 2>/dev/null && break; sleep 0.1; done
bash "$HOST_SIM" --seconds 20 </dev/null >"$keep/run.log" 2>&1 &
sim=$!
for _ in $(seq 300); do grep -q "Front panel 480x272" "$keep/run.log" && break; sleep 0.1; done
sleep 3
xwd -root -silent -display "$DISPLAY" -out "$keep/screen.xwd"
wait "$sim"
kill "$xvfb"
"""


def xwd_pixels(path):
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


@needs_namespaces
@pytest.mark.skipif(shutil.which("Xvfb") is None or shutil.which("xwd") is None,
                    reason="Xvfb and xwd come with scripts/setup.sh")
def test_panel_shows_in_a_window_when_a_display_is_present(unit_tmp):
    keep = [unit_tmp] + ([BUILD] if BUILD.startswith("/tmp/") else [])
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "bash", "-c", WINDOW_RUN, "window-run", *keep],
        capture_output=True, text=True, timeout=150, env=dict(os.environ, HOST_SIM=HOST_SIM, TMPDIR=unit_tmp))
    with open(os.path.join(unit_tmp, "run.log")) as f:
        log = f.read()
    assert result.returncode == 0, result.stderr + log[-3000:]
    assert re.search(r"^Front panel: a window on display :\d+$", log, re.M)
    assert "Saved crash logs: none" in log
    root = re.search(r"^Unit root: (.*)$", log, re.M).group(1)
    assert not os.path.exists(os.path.join(root, "panel.png"))
    width, height, values = xwd_pixels(os.path.join(unit_tmp, "screen.xwd"))
    assert (width, height) == (640, 400)
    # The panel's text, bar and background: many colours on an empty screen.
    assert len(values) > 20

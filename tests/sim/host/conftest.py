"""The host simulation as a person runs it: scripts/host-sim.sh with keys on
its console (or in its window), stopped by a key, by a signal or by
--seconds. Each file here is a CTest entry of its own, so that they run in
parallel."""
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import zlib

import pytest
from outputlines import OutputLines
from patience import TIME_SCALE

SOURCE = os.environ["QUELLON_SOURCE_DIR"]
BUILD = os.environ["QUELLON_BINARY_DIR"]
HOST_SIM = os.path.join(SOURCE, "scripts", "host-sim.sh")
RUN_HOST = os.path.join(SOURCE, "scripts", "run-host.sh")

needs_namespaces = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None,
    reason="the host simulation needs root for its private namespaces")

# The lines the console shows without --verbose: the simulation's own.
CONSOLE_LINE = re.compile(
    r"^(Unit root|Front panel|Peer unit root|keys: |key |pru-sim: |power-register: |switch-sim: |peer: "
    r"|host-sim|== |Saved crash logs: |Application logs: |Launcher log: |Application console: "
    r"|Main configuration: |File systems of each unit: |LAN: )")


def sim_environment(**extra):
    """The tests' environment for a host-sim run. A sanitizer build preloads
    its runtime (LD_PRELOAD) so that Python can load libcorvina: that preload
    is handed to the application alone (HOST_SIM_APP_PRELOAD), since the
    runtime's wait interceptors keep the simulation's shells from running
    their signal traps."""
    env = dict(os.environ, **extra)
    preload = env.pop("LD_PRELOAD", "")
    if preload:
        env["HOST_SIM_APP_PRELOAD"] = preload
    return env


class HostSim:
    """A running host-sim.sh in its own session (as at a terminal), its
    output lines collected as they come."""

    def __init__(self, tmp_path, *args, script=HOST_SIM, env=None):
        self.proc = subprocess.Popen(
            ["bash", script, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, start_new_session=True,
            env=sim_environment(TMPDIR=str(tmp_path), **(env or {})))
        self.output = OutputLines(self.proc.stdout, "host-sim")
        self.root = self.wait_for(r"^Unit root: (.*)$").group(1)

    @property
    def lines(self):
        return self.output.lines

    def wait_for(self, pattern, timeout=60.0 * TIME_SCALE):
        """The match of the first line (seen before or coming) that matches."""
        return self.output.wait_for(pattern, timeout)

    def keys(self, text):
        self.proc.stdin.write(text)
        self.proc.stdin.flush()

    def signal(self, number, group=False):
        if group:
            os.killpg(self.proc.pid, number)
        else:
            self.proc.send_signal(number)

    def finish(self, timeout=60 * TIME_SCALE, status=0):
        """Waits for the end; the lines that followed."""
        assert self.proc.wait(timeout=timeout) == status, "\n".join(self.lines[-30:])
        return self.output.wait_for_end(10)

    def kill(self):
        """Ends the run at once; the unit then stops by itself, which is waited for."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            await_unit_end(self.root)


def edited_checkout(folder, edits):
    """A checkout of what host-sim.sh runs from the tree (the script and
    sim/host/), with each edit (path in it, anchor text, text put after the
    anchor) made, for a stand-in application or script with a fault; it runs
    the tests' build. Its host-sim.sh."""
    tree = os.path.join(folder, "tree")
    os.makedirs(os.path.join(tree, "scripts"))
    shutil.copy(HOST_SIM, os.path.join(tree, "scripts"))
    shutil.copytree(os.path.join(SOURCE, "sim", "host"), os.path.join(tree, "sim", "host"))
    for path, anchor, text in edits:
        with open(os.path.join(tree, path)) as f:
            source = f.read()
        assert anchor in source, "%s: no %r" % (path, anchor)
        with open(os.path.join(tree, path), "w") as f:
            f.write(source.replace(anchor, anchor + text, 1))
    return os.path.join(tree, "scripts", "host-sim.sh")


# A stand-in application that never shows its panel and stops when asked.
NEVER_UP = ("sim/host/python_main.py", "f.write(str(os.getpid()))\n",
            "    for line in sys.stdin:\n        if line.strip() == \"stop\":\n            break\n    return 0\n")


def short_folder():
    """A short folder for unit roots: the simulators' socket paths under the
    root must fit in 107 bytes, which pytest's own folders may not."""
    return tempfile.mkdtemp(prefix="hs-")


@pytest.fixture
def unit_tmp():
    folder = short_folder()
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


def room_table_line(serial, mac):
    return "host-sim app: room table: Quellon 8416 quellon-8416-%s (Living Room, %s)" % (serial, mac)


def summary(lines):
    return {k: v for k, _, v in (line.partition(": ") for line in lines)
            if k in ("Application logs", "Launcher log", "Application console", "Saved crash logs",
                     "Main configuration")}


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def wait_for_text(path, text, timeout=60.0 * TIME_SCALE):
    """Waits until the file (a console log, written as the unit runs) holds the text."""
    end = time.monotonic() + timeout
    while not (os.path.exists(path) and text in read_text(path)):
        assert time.monotonic() < end, "%s: no %r within %s s" % (path, text, timeout)
        time.sleep(0.1)


def await_unit_end(root, timeout=60.0 * TIME_SCALE):
    """Waits until no process of the unit is left."""
    end = time.monotonic() + timeout
    while unit_processes(root):
        assert time.monotonic() < end, "still running: %s" % unit_processes(root)
        time.sleep(0.1)


def unit_processes(root):
    """The processes of the unit whose root is `root` (the AMP_ROOT of
    their environment), the peer's included."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if any(v == b"AMP_ROOT=" + root.encode() or v.startswith(b"AMP_ROOT=" + root.encode() + b"/")
               for v in environment):
            found.append(int(pid))
    return found


def png_rows(data):
    """The RGB rows of a PNG as the stand-in application writes it (8-bit
    RGB, not interlaced, filter 0 on every row)."""
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8: pos + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack_from(">II", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + 3 * width
    assert all(raw[y * stride] == 0 for y in range(height))
    return [raw[y * stride + 1: (y + 1) * stride] for y in range(height)]


def region(rows, x, y, w, h):
    """The pixels of a rectangle of the picture."""
    return b"".join(row[3 * x: 3 * (x + w)] for row in rows[y: y + h])


def wait_for_picture(path, accept, timeout=30.0 * TIME_SCALE):
    """The rows of the first version of the PNG picture that `accept` takes.
    The application renames each new picture into place whole."""
    end = time.monotonic() + timeout
    seen = None
    while True:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            data = None
        if data is not None and data != seen:
            seen = data
            rows = png_rows(data)
            if accept(rows):
                return rows
        assert time.monotonic() < end, "%s: no picture as expected within %s s" % (path, timeout)
        time.sleep(0.1)


# Runs a bash script in a private mount namespace with a private /tmp (an X
# server's socket and lock stay out of the host's /tmp); the folders named
# after the script are bound back when they lie in /tmp.
PRIVATE_TMP = r"""
set -euo pipefail
fds=()
for path in "$@"; do exec {fd}<"$path"; fds+=("$fd"); done
mount -t tmpfs -o mode=1777 private-test-tmp /tmp
for fd in "${fds[@]}"; do
  path=$(readlink "/proc/self/fd/$fd")
  mkdir -p "$path"
  mount --no-canonicalize --bind "/proc/self/fd/$fd" "$path"
done
"""


def run_with_private_tmp(script, keep, env, timeout):
    paths = [p for p in keep + [SOURCE, BUILD] if p.startswith("/tmp/")]
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "bash", "-c", PRIVATE_TMP + script,
         "private-tmp", *paths],
        capture_output=True, text=True, timeout=timeout, env=sim_environment(**env))

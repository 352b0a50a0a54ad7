"""The host simulation as a person runs it: scripts/host-sim.sh with keys on
its console, stopped by a key, by Ctrl-C or by --seconds."""
import os
import queue
import re
import shutil
import signal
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
    # Nothing but the unit root was made, here or in the host's /tmp.
    assert os.listdir(unit_tmp) == [os.path.basename(sim.root)]
    assert os.path.exists("/tmp/amp-logs") == had_amp_logs


@needs_namespaces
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

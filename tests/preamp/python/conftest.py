"""A unit root laid out as the unit's file systems (tests/conftest.py), with
the simulated PRU, power register and switch, and a way to run a Python
application against libcorvina in a process of its own (the module's
subsystem manager and logger are process-wide). CreateSubsystems
starts the UPnP engine, so every test here runs on a private network."""
import os
import queue
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from patience import TIME_SCALE

BIN = os.path.join(os.environ["QUELLON_BINARY_DIR"], "bin")
LIB = os.path.join(os.environ["QUELLON_BINARY_DIR"], "lib")


class Unit:
    def __init__(self, root):
        self.root = root
        self.writes = queue.Queue()  # (sequence, register, left, right) from pru-sim
        self._procs = []

    def start(self):
        env = dict(os.environ, AMP_ROOT=str(self.root))
        pru = subprocess.Popen([os.path.join(BIN, "pru-sim")], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
        self._procs.append(pru)
        assert pru.stdout.readline().strip() == "ready"
        threading.Thread(target=self._read_writes, args=(pru.stdout,), daemon=True).start()
        self._procs.append(subprocess.Popen([os.path.join(BIN, "power-register-sim")], env=env,
                                            stdout=subprocess.PIPE, text=True))
        switch = self.root / "dev" / "spidev1.0"
        self._procs.append(subprocess.Popen([os.path.join(BIN, "switch-sim"), str(switch)], env=env,
                                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True))
        for path in (switch, self.root / "dev" / "spidev1.1"):
            end = time.monotonic() + 10 * TIME_SCALE
            while not path.exists():
                assert time.monotonic() < end, f"{path} did not appear"
                time.sleep(0.01)

    def pru(self, command):
        """Sends a console command to the simulated PRU ("delay 250", "hold", "release")."""
        self._procs[0].stdin.write(command + "\n")
        self._procs[0].stdin.flush()

    def _read_writes(self, stream):
        for line in stream:
            parts = line.split()
            if parts and parts[0] == "write":
                self.writes.put((int(parts[1]), int(parts[2]), int(parts[3], 16), int(parts[4], 16)))

    def all_writes(self):
        found = []
        while True:
            try:
                found.append(self.writes.get_nowait())
            except queue.Empty:
                return found

    def stop(self):
        for proc in self._procs:
            if proc.stdin:
                proc.stdin.close()
            proc.terminate()
            proc.wait(timeout=10 * TIME_SCALE)

    def config_text(self):
        return (self.root / "writeable" / "config").read_text()

    def run(self, script, timeout=60 * TIME_SCALE):
        """Runs `script` with /usr/bin/python3 in the unit root."""
        env = dict(os.environ, AMP_ROOT=str(self.root), PYTHONPATH=LIB)
        return subprocess.run(["/usr/bin/python3", "-c", textwrap.dedent(script)], cwd=self.root, env=env,
                              capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="session", autouse=True)
def on_a_private_network(private_network):
    """Every process of these tests starts inside the private network."""


@pytest.fixture
def unit(tmp_path, unit_layout):
    unit_layout(tmp_path)
    u = Unit(tmp_path)
    u.start()
    yield u
    u.stop()


@pytest.fixture
def display_unit(unit, monkeypatch):
    """A unit root with a script folder and a skin, and SDL's dummy drivers."""
    monkeypatch.setenv("SDL_VIDEODRIVER", "dummy")
    monkeypatch.setenv("SDL_AUDIODRIVER", "dummy")
    (unit.root / "lua").mkdir()
    # The display initialisation wants a name for each skin image; missing
    # files are only logged.
    skin = unit.root / "skins" / "8416"
    skin.mkdir(parents=True)
    (skin / "skinconfig").write_text("".join(f"anim_id_{n} image{n}.png\n" for n in range(11)))
    return unit


@pytest.fixture
def bare(tmp_path, unit_layout):
    """A unit root without simulated hardware, for calls that reach none."""
    unit_layout(tmp_path)
    return Unit(tmp_path)


def check(result):
    assert result.returncode == 0, f"status {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result

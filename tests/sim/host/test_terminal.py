"""The run on a terminal (a pseudo-terminal here): killed outright, the unit
does not outlive it, its root goes as at any end (or is kept, and named)
and the terminal gets its settings back; a terminal
that hangs up stops both units in order although nothing can be written to
it any more."""
import fcntl
import os
import pty
import re
import select
import signal
import subprocess
import termios
import threading
import time

import pytest

from conftest import HOST_SIM, await_unit_end, needs_namespaces, read_text, sim_environment
from patience import TIME_SCALE

pytestmark = [needs_namespaces, pytest.mark.timeout(150)]


class TerminalRun:
    """host-sim.sh --headless (--keep unless `keep` is false) with a
    pseudo-terminal for its input and output; with `controlling`, the terminal is its session's, as in a
    terminal window. What it writes is read as it comes."""

    def __init__(self, folder, controlling=False, keep=True):
        self.master, self.terminal = pty.openpty()
        self.output = b""
        self._changed = threading.Condition()
        # The reader stops on this pipe and is joined before the master is
        # closed: a reader left waiting on a closed descriptor's number
        # would read the next test's terminal, which gets that number.
        self._stop_reading, self._reading_stopped = os.pipe()
        self.proc = subprocess.Popen(
            ["bash", HOST_SIM, "--headless"] + (["--keep"] if keep else []), stdin=self.terminal, stdout=self.terminal,
            stderr=self.terminal, start_new_session=True, env=sim_environment(TMPDIR=folder),
            preexec_fn=(lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0)) if controlling else None)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            ready, _, _ = select.select([self.master, self._stop_reading], [], [])
            if self._stop_reading in ready:
                return
            try:
                data = os.read(self.master, 4096)
            except OSError:  # every writer has gone
                return
            if not data:
                return
            with self._changed:
                self.output += data
                self._changed.notify_all()

    def stop_reading(self):
        if self._reader.is_alive():
            os.write(self._reading_stopped, b"x")
            self._reader.join()

    def hang_up(self):
        """The terminal window closes: a hang-up, and every later write fails."""
        self.stop_reading()
        os.close(self.master)
        self.master = None

    def wait_for(self, pattern, timeout=60.0 * TIME_SCALE):
        regex = re.compile(pattern.encode(), re.M)
        with self._changed:
            assert self._changed.wait_for(lambda: regex.search(self.output), timeout), self.output[-3000:]
            return regex.search(self.output).group(0).decode().rstrip("\r")

    def unit_root(self):
        return self.wait_for(r"^Unit root: .*$")[len("Unit root: "):]

    def end(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.stop_reading()
        for fd in (self.master, self.terminal, self._stop_reading, self._reading_stopped):
            if fd is not None:
                os.close(fd)


@pytest.fixture
def terminal_run(unit_tmp):
    runs = []

    def start(**kwargs):
        runs.append(TerminalRun(unit_tmp, **kwargs))
        return runs[-1]

    yield start
    for run in runs:
        run.end()


@pytest.mark.parametrize("keep", [True, False], ids=["keep", "no-keep"])
def test_killed_outright_the_unit_stops_in_order_and_the_terminal_is_restored(terminal_run, keep):
    run = terminal_run(keep=keep)
    before = termios.tcgetattr(run.terminal)
    root = run.unit_root()
    run.wait_for(r"^keys: ")
    # The console reads one key at a time, without echo.
    end = time.monotonic() + 30 * TIME_SCALE
    while termios.tcgetattr(run.terminal)[3] & termios.ECHO:
        assert time.monotonic() < end, "the console never turned echo off"
        time.sleep(0.05)
    run.proc.send_signal(signal.SIGKILL)
    run.proc.wait()
    await_unit_end(root)
    assert termios.tcgetattr(run.terminal) == before
    if keep:
        run.wait_for(r"^Unit root kept: " + re.escape(root) + "\r?$")
        # Both applications were stopped as a stop signal stops them.
        assert "host-sim app: stopped" in read_text(root + "/console.log")
        assert "host-sim app: stopped" in read_text(root + "/peer/console.log")
    else:
        # Once both units have stopped: nothing of the unit is left.
        run.wait_for(r"^Unit root removed \(--keep keeps it\)")
        assert not os.path.exists(root)


def test_a_terminal_that_hangs_up_stops_both_units_in_order(terminal_run):
    run = terminal_run(controlling=True)
    root = run.unit_root()
    run.wait_for(r"^keys: ")
    run.hang_up()
    assert run.proc.wait(timeout=120 * TIME_SCALE) == 0
    for console in (root + "/console.log", root + "/peer/console.log"):
        text = read_text(console)
        assert "host-sim app: stopping" in text and "host-sim app: stopped" in text, console

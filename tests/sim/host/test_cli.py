"""The host simulation's options: help (its programs' too), refused
arguments, a unit root too long for the simulators' sockets, --seconds, and
pru-sim's --changes."""
import os
import select
import struct
import subprocess
import time

import pytest

from conftest import BUILD, HOST_SIM, RUN_HOST, HostSim, needs_namespaces
from patience import TIME_SCALE

pytestmark = pytest.mark.timeout(60)


@pytest.mark.parametrize("command", [
    [HOST_SIM, "--help"], [RUN_HOST, "--help"],
    [os.path.join(BUILD, "bin", "pru-sim"), "--help"],
    [os.path.join(BUILD, "bin", "power-register-sim"), "--help"],
    [os.path.join(BUILD, "bin", "switch-sim"), "--help"],
    [os.path.join(BUILD, "bin", "launcher"), "--help"],
    [os.path.join(BUILD, "bin", "portwick"), "--help"],
])
def test_help_is_shown_and_nothing_made(tmp_path, command):
    if command[0].endswith(".sh"):
        command = ["bash"] + command
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=30 * TIME_SCALE,
                            env=dict(os.environ, TMPDIR=str(tmp_path), AMP_ROOT=str(tmp_path)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: ")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("command", [
    ["bash", HOST_SIM, "--seconds"], ["bash", HOST_SIM, "--bogus"],
    ["bash", HOST_SIM, "--writeable-size", "0"], ["bash", HOST_SIM, "--writeable-size", "64M"],
    [os.path.join(BUILD, "bin", "switch-sim"), "--bogus"],
    [os.path.join(BUILD, "bin", "pru-sim"), "--bogus"],
    [os.path.join(BUILD, "bin", "pru-sim"), "--changes"],
])
def test_bad_arguments_are_refused_and_nothing_made(tmp_path, command):
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=30 * TIME_SCALE,
                            env=dict(os.environ, TMPDIR=str(tmp_path), AMP_ROOT=str(tmp_path)))
    assert result.returncode == 2
    assert "usage: " in result.stderr
    assert os.listdir(tmp_path) == []


@needs_namespaces
def test_unit_root_too_long_for_the_sockets_is_refused(tmp_path):
    deep = tmp_path / ("d" * 80)
    deep.mkdir()
    result = subprocess.run(["bash", HOST_SIM, "--headless"], capture_output=True, text=True,
                            timeout=30 * TIME_SCALE, env=dict(os.environ, TMPDIR=str(deep)))
    assert result.returncode == 1
    assert "too long for the simulators' sockets" in result.stderr
    assert os.listdir(deep) == []


@needs_namespaces
@pytest.mark.timeout(120)
def test_seconds_ends_the_run_by_itself(unit_tmp):
    # Counted from the start, whatever the unit is doing by then: a unit that is up (its keys
    # shown) stops its application, one still starting (as an emulated one may be) stops as far as
    # it came. Either way the run ends in order, with status 0.
    started = time.monotonic()
    sim = HostSim(unit_tmp, "--headless", "--seconds", "10")
    try:
        lines = sim.finish(timeout=90 * TIME_SCALE)
    finally:
        sim.kill()
    assert time.monotonic() - started >= 10
    assert "== stopping the unit and its peer" in lines
    if any(line.startswith("keys: ") for line in lines):
        assert "host-sim app: stopped" in lines
    assert lines[-1] == "Unit root removed (--keep keeps it)"


def test_pru_sim_says_on_its_changes_fifo_when_a_control_has_reached_the_ram(tmp_path):
    # The panel script waits on that line instead of polling: it must come for a knob and for a
    # remote key, and only once the RAM holds what the script then reads.
    ram_address, encoders, changed, remote_counter = 0x4A310000, 0x1000, 0x101C, 0x0040
    fifo = str(tmp_path / "changes")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDWR)
    pru = subprocess.Popen([os.path.join(BUILD, "bin", "pru-sim"), "--changes", fifo],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                           env=dict(os.environ, AMP_ROOT=str(tmp_path)))
    try:
        assert pru.stdout.readline() == "ready\n"

        def word(offset):
            with open(tmp_path / "dev" / "mem", "rb") as ram:
                ram.seek(ram_address + offset)
                return struct.unpack("<I", ram.read(4))[0]

        for command, seen in [("turn 1 3", lambda: (word(encoders + 4), word(changed + 4)) == (3, 1)),
                              ("remote 0x20d", lambda: word(remote_counter) == 1)]:
            pru.stdin.write(command + "\n")
            pru.stdin.flush()
            assert select.select([reader], [], [], 30)[0], "no line for " + command
            assert os.read(reader, 64) == b"\n"
            assert seen(), command
    finally:
        pru.stdin.close()
        pru.wait(timeout=30 * TIME_SCALE)
        os.close(reader)

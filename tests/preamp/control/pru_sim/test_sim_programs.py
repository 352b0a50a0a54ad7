"""The simulated PRU and power register as programs, as the host simulation
and the Python tests run them."""
import mmap
import os
import signal
import socket
import struct
import subprocess
import time

import pytest

from patience import FAULT_PATIENCE

BIN = os.path.join(os.environ["QUELLON_BINARY_DIR"], "bin")
RAM_ADDRESS = 0x4A310000
SEQUENCE, LEFT, RIGHT, REGISTER, ACK = 0x1500, 0x1504, 0x1508, 0x150C, 0x1510


def start(name, root):
    proc = subprocess.Popen([os.path.join(BIN, name)], env=dict(os.environ, AMP_ROOT=str(root)),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    return proc


@pytest.fixture
def pru(tmp_path):
    proc = start("pru-sim", tmp_path)
    with open(tmp_path / "dev" / "mem", "r+b") as f:
        ram = mmap.mmap(f.fileno(), 0x2000, offset=RAM_ADDRESS)
    yield proc, ram
    proc.stdin.write("quit\n")
    proc.stdin.flush()
    assert proc.wait(timeout=FAULT_PATIENCE) == 0
    ram.close()


def word(ram, offset):
    return struct.unpack_from("<I", ram, offset)[0]


def store(ram, offset, value):
    struct.pack_into("<I", ram, offset, value)


def wait_for(check, timeout=FAULT_PATIENCE):
    end = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.005)


def test_mailbox_request_is_reported_and_acknowledged(pru):
    proc, ram = pru
    store(ram, REGISTER, 2)
    store(ram, LEFT, 0x1E1)
    store(ram, RIGHT, 0x51)
    store(ram, SEQUENCE, 1)
    assert proc.stdout.readline().split() == ["write", "1", "2", "0x1e1", "0x51", "output-2"]
    wait_for(lambda: word(ram, ACK) == 1)


def send(proc, commands):
    """Sends pru-sim commands and returns once it has carried them out: it
    takes its commands in order, and "help" prints its usage in one piece."""
    usage = subprocess.run([os.path.join(BIN, "pru-sim"), "--help"], capture_output=True, text=True,
                           timeout=FAULT_PATIENCE, check=True).stdout.splitlines()
    proc.stdin.write(commands + "help\n")
    proc.stdin.flush()
    assert [proc.stdout.readline().rstrip("\n") for _ in usage] == usage


def test_held_acknowledgement_waits_for_release(pru):
    proc, ram = pru
    send(proc, "hold\n")
    store(ram, REGISTER, 0)
    store(ram, SEQUENCE, 1)
    assert proc.stdout.readline().startswith("write 1 0 ")
    # A command waits for the pass that took the request: once one is done,
    # an acknowledgement not held back would be in the RAM.
    send(proc, "hold\n")
    assert word(ram, ACK) == 0
    proc.stdin.write("release\n")
    proc.stdin.flush()
    wait_for(lambda: word(ram, ACK) == 1)


def test_encoder_and_remote_commands_fill_the_ram(pru):
    proc, ram = pru
    proc.stdin.write("encoder 3 -4\nremote 0x0242\n")
    proc.stdin.flush()
    wait_for(lambda: word(ram, 0x0040) == 1)
    assert word(ram, 0x0000) == 0x0242
    assert struct.unpack_from("<i", ram, 0x1000 + 12)[0] == -4
    assert word(ram, 0x101C + 12) == 1


def test_turns_add_up_until_the_firmware_reads_the_count(pru):
    proc, ram = pru
    count = lambda: struct.unpack_from("<i", ram, 0x1000 + 4)[0]
    proc.stdin.write("turn 1 2\nturn 1 3\n")
    proc.stdin.flush()
    wait_for(lambda: count() == 5)
    assert word(ram, 0x101C + 4) == 1
    # The firmware's read: count cleared, then the flag.
    store(ram, 0x1000 + 4, 0)
    store(ram, 0x101C + 4, 0)
    proc.stdin.write("turn 1 -1\n")
    proc.stdin.flush()
    wait_for(lambda: count() == -1)


def test_power_register_answers_and_reports_each_frame(tmp_path):
    proc = start("power-register-sim", tmp_path)
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
            s.settimeout(FAULT_PATIENCE)
            s.connect(str(tmp_path / "dev" / "spidev1.1"))
            s.send(b"\x88")
            assert s.recv(16) == b"\x00"
        assert proc.stdout.readline().strip() == "frame 0x88"
    finally:
        proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=FAULT_PATIENCE) == 0

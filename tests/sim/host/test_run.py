"""The run as a whole: it starts, shows only its own lines, and stops in
order with its summary, whatever stops it; from any checkout; and it says
which part failed when one does not come up."""
import os
import re
import shutil
import signal

import pytest

from conftest import BUILD, CONSOLE_LINE, SOURCE, needs_namespaces, read_text, summary

pytestmark = [needs_namespaces, pytest.mark.timeout(120)]


@pytest.mark.usefixtures("multicast_interface")
def test_unit_runs_until_q_and_closes_with_its_summary(host_sim, unit_tmp):
    had_amp_logs = os.path.exists("/tmp/amp-logs")
    sim = host_sim("--headless", "--keep")
    sim.wait_for(r"^keys: ")
    # The unit runs on until it has found its peer (its name and room are the
    # room-table test's concern).
    sim.wait_for(r"^host-sim app: room table: .*02:1a:2b:3c:4d:5f")
    sim.keys("hq")
    lines = sim.finish()

    # The key line comes once the unit is up, and again for h.
    keys = [n for n, line in enumerate(lines) if line.startswith("keys: ")]
    assert len(keys) == 2
    assert keys[0] > lines.index("host-sim app: Lua thread started on lua/preamp.lua")
    assert "host-sim app: stopped" in lines
    assert summary(lines) == {"Application logs": sim.root + "/tmp/amp-logs",
                              "Launcher log": sim.root + "/writeable/logout",
                              "Application console": sim.root + "/console.log",
                              "Saved crash logs": "none",
                              "Main configuration": sim.root + "/writeable/config"}
    assert lines[-1] == "Unit root kept: " + sim.root
    # Only the simulation's own lines here; the application's go to its console file.
    assert [line for line in lines if not CONSOLE_LINE.match(line)] == []
    console = read_text(sim.root + "/console.log")
    assert "Starting network monitor" in console
    assert "has no entry for the key" not in console
    assert os.listdir(sim.root + "/tmp/amp-logs")
    assert os.listdir(sim.root + "/writeable/logout")
    # The peer beside it: a unit of its own, started and stopped with it.
    peer = sim.root + "/peer"
    assert "Peer unit root: %s (its console: %s/console.log)" % (peer, peer) in lines
    peer_console = read_text(peer + "/console.log")
    assert "host-sim app: stopped" in peer_console
    assert "has no entry for the key" not in peer_console
    assert os.listdir(peer + "/tmp/amp-logs")
    # Nothing but the unit root was made, here or in the host's /tmp.
    assert os.listdir(unit_tmp) == [os.path.basename(sim.root)]
    assert os.path.exists("/tmp/amp-logs") == had_amp_logs


def test_verbose_shows_the_application_and_the_root_goes_by_default(host_sim, unit_tmp):
    sim = host_sim("--headless", "--verbose")
    sim.wait_for(r"^keys: ")
    sim.wait_for(r"Starting network monitor")
    sim.keys("q")
    lines = sim.finish()
    assert lines[-1] == "Unit root removed (--keep keeps it)"
    assert summary(lines) == {"Saved crash logs": "none"}
    assert os.listdir(unit_tmp) == []


# A stop from outside: the terminal's Ctrl-C and hang-up reach the process
# group, timeout's SIGTERM reaches the process group too, kill only the script.
@pytest.mark.parametrize("number,group", [
    (signal.SIGTERM, False), (signal.SIGTERM, True), (signal.SIGINT, True), (signal.SIGHUP, True),
], ids=["term", "term-group", "int-group", "hup-group"])
def test_a_stop_signal_stops_both_units_in_order(host_sim, unit_tmp, number, group):
    sim = host_sim("--headless", "--keep")
    sim.wait_for(r"^keys: ")
    sim.signal(number, group)
    lines = sim.finish()
    assert "host-sim app: stopped" in lines
    assert summary(lines)["Saved crash logs"] == "none"
    assert "host-sim app: stopped" in read_text(sim.root + "/peer/console.log")
    assert "SPI Error" not in read_text(sim.root + "/console.log")


def test_a_signal_while_the_unit_starts_stops_it_too(host_sim):
    sim = host_sim("--headless", "--keep")
    sim.wait_for(r"^== launcher: starting the application$")
    sim.signal(signal.SIGTERM)
    lines = sim.finish()
    assert "Saved crash logs: none" in lines
    assert not [line for line in lines if line.startswith("keys: ")]
    # Both applications, though still starting, were stopped in order.
    assert "host-sim app: stopped" in lines
    assert "host-sim app: stopped" in read_text(sim.root + "/peer/console.log")


@pytest.mark.usefixtures("multicast_interface")
def test_runs_from_a_checkout_in_tmp(host_sim, unit_tmp):
    """The unit's private /tmp must not hide the checkout (the peer starts
    from its script)."""
    checkout = os.path.join(unit_tmp, "checkout")
    for part in ("scripts/host-sim.sh", "sim/host"):
        source, target = os.path.join(SOURCE, part), os.path.join(checkout, part)
        if os.path.isdir(source):
            shutil.copytree(source, target)
        else:
            os.makedirs(os.path.dirname(target))
            shutil.copy(source, target)
    sim = host_sim("--headless", "--keep", script=os.path.join(checkout, "scripts", "host-sim.sh"),
                   env={"QUELLON_BINARY_DIR": BUILD})
    sim.wait_for(r"^keys: ")
    sim.wait_for(r"^host-sim app: room table: .*02:1a:2b:3c:4d:5f")
    sim.signal(signal.SIGTERM)
    lines = sim.finish()
    assert "host-sim app: stopped" in lines
    assert "host-sim app: stopped" in read_text(sim.root + "/peer/console.log")


def test_a_simulator_that_does_not_start_is_named_and_the_run_stops(host_sim, unit_tmp):
    build = os.path.join(unit_tmp, "build")
    for folder in ("bin", "lib"):
        os.makedirs(os.path.join(build, folder))
        for name in os.listdir(os.path.join(BUILD, folder)):
            os.symlink(os.path.join(BUILD, folder, name), os.path.join(build, folder, name))
    os.remove(os.path.join(build, "bin", "pru-sim"))
    with open(os.path.join(build, "bin", "pru-sim"), "w") as f:
        f.write("#!/bin/sh\necho 'no PRU today' >&2\nexit 3\n")
    os.chmod(os.path.join(build, "bin", "pru-sim"), 0o755)

    sim = host_sim("--headless", env={"QUELLON_BINARY_DIR": build})
    lines = sim.finish(status=1)
    assert re.search(r"^host-sim: pru-sim did not start: no .*/dev/mem$", "\n".join(lines), re.M)
    assert "Saved crash logs: none" in lines
    assert not [line for line in lines if line.startswith("keys: ")]

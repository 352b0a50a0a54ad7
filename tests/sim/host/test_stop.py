"""Stopping the run from outside: each stop signal, whenever it comes,
stops both units in order."""
import signal

import pytest

from conftest import needs_namespaces, read_text, summary

pytestmark = [needs_namespaces, pytest.mark.timeout(120)]


# A stop from outside: the terminal's Ctrl-C and hang-up reach the process
# group, timeout's SIGTERM reaches the process group too, kill only the script.
@pytest.mark.parametrize("number,group", [
    (signal.SIGTERM, False), (signal.SIGTERM, True), (signal.SIGINT, True), (signal.SIGHUP, True),
], ids=["term", "term-group", "int-group", "hup-group"])
def test_a_stop_signal_stops_both_units_in_order(host_sim, number, group):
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

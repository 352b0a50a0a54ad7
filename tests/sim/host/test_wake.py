"""Wake-up: a wake-on-LAN packet reaches the unit where it listens, and a
unit leaving standby wakes its room, the peer included."""
import re

import pytest

from conftest import needs_namespaces, read_text, room_table_line

pytestmark = [needs_namespaces, pytest.mark.timeout(120)]


def unit_with_its_peer_in_the_room(host_sim):
    sim = host_sim("--headless", "--keep")
    sim.wait_for("^" + re.escape(room_table_line("0043", "02:1a:2b:3c:4d:5f")) + "$")
    return sim


def test_a_wake_on_lan_packet_takes_the_unit_out_of_standby(host_sim):
    sim = host_sim("--headless")
    sim.wait_for(r"^keys: ")
    sim.keys("s")
    sim.wait_for(r"^host-sim app: standby$")
    sim.keys("w")
    sim.wait_for(r"^key w: wake-on-LAN packet at switch port 3$")
    sim.wait_for(r"^switch-sim: magic packet on port 3 detected$")
    sim.wait_for(r"^host-sim app: standby left$")
    sim.keys("q")
    sim.finish()


@pytest.mark.usefixtures("multicast_interface")
def test_leaving_standby_wakes_the_peer_in_standby(host_sim):
    sim = unit_with_its_peer_in_the_room(host_sim)
    sim.keys("p")
    sim.wait_for(r"^key p: remote: standby, at the peer$")
    sim.wait_for(r"^peer: standby$")
    sim.keys("s")
    # Standby switches the attenuators off (power-down words).
    sim.wait_for(r"^pru-sim: write \d+ 1 0x1ffc 0x1ffc output-1$")
    sim.wait_for(r"^host-sim app: standby$")
    sim.keys("s")
    sim.wait_for(r"^peer: switch-sim: magic packet on port 3 detected$")
    sim.wait_for(r"^peer: standby left$")
    sim.keys("q")
    sim.finish()
    console = read_text(sim.root + "/console.log")
    assert "Waking up room: Living Room" in console
    assert "Executing command: ether-wake 02:1a:2b:3c:4d:5f" in console

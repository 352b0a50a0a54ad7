"""The front panel as a picture: keys change what they must and nothing
else, the panel is drawn only when what it shows changes, and what the keys
changed is kept in the configuration."""
import re

import pytest

from conftest import needs_namespaces, read_text, region, summary, wait_for_picture

pytestmark = [needs_namespaces, pytest.mark.timeout(120)]

# Regions of the 480x272 panel: the input name (top left), the volume figure
# or MUTED, and the volume bar.
INPUT = (0, 0, 240, 44)
FIGURE = (0, 60, 480, 80)
BAR = (40, 150, 400, 20)


def test_keys_change_the_regions_they_must(host_sim):
    sim = host_sim("--headless", "--keep")
    picture = sim.wait_for(r"^Front panel picture \(saved when it changes\): (.*)$").group(1)
    assert picture == sim.root + "/panel.png"
    sim.wait_for(r"^keys: ")
    before = wait_for_picture(picture, lambda rows: True)

    # The volume knob: the attenuator words of the three outputs, the figure and the bar.
    sim.keys("+")
    sim.wait_for(r"^key \+: volume knob \+1$")
    volume = sim.wait_for(r"^pru-sim: write \d+ 1 (0x[0-9a-f]+) \1 output-1$").group(1)
    louder = wait_for_picture(picture, lambda rows: region(rows, *FIGURE) != region(before, *FIGURE))
    assert region(louder, *BAR) != region(before, *BAR)
    assert region(louder, *INPUT) == region(before, *INPUT)

    # Mute from the remote: every output off, MUTED for the figure, the bar in its muted colour.
    sim.keys("m")
    sim.wait_for(r"^pru-sim: write \d+ 1 0x1ffd 0x1ffd output-1$")
    muted = wait_for_picture(picture, lambda rows: region(rows, *FIGURE) != region(louder, *FIGURE))
    assert region(muted, *BAR) != region(louder, *BAR)
    assert region(muted, *INPUT) == region(before, *INPUT)

    # The input knob: the selector word and the input's name, nothing else.
    sim.keys("]")
    sim.wait_for(r"^pru-sim: write \d+ 0 (0x[0-9a-f]+) \1 selector$")
    other = wait_for_picture(picture, lambda rows: region(rows, *INPUT) != region(muted, *INPUT))
    assert region(other, *FIGURE) == region(muted, *FIGURE)
    assert region(other, *BAR) == region(muted, *BAR)

    sim.keys("q")
    lines = sim.finish()
    assert volume != "0x1ffd"
    assert summary(lines)["Saved crash logs"] == "none"
    # What the knob changed is in the configuration named by the summary.
    config = read_text(summary(lines)["Main configuration"])
    assert re.search(r"^master_volume -295$", config, re.M), config


@pytest.mark.usefixtures("multicast_interface")
def test_an_unchanged_panel_is_not_drawn_again(host_sim):
    sim = host_sim("--headless", "--keep")
    sim.wait_for(r"^keys: ")
    # A few seconds of an idle unit, then one change.
    sim.wait_for(r"^host-sim app: room table: .*02:1a:2b:3c:4d:5f")
    sim.keys("m")
    sim.wait_for(r"^pru-sim: write \d+ 1 0x1ffd 0x1ffd output-1$")
    sim.keys("m")
    sim.wait_for(r"^pru-sim: write \d+ 1 (0x[0-9a-f]+) \1 output-1$")
    sim.keys("q")
    sim.finish()
    console = read_text(sim.root + "/console.log")
    assert console.count("Front panel shown") == 1
    # Two for the mute key; a little for what the unit learns as it starts
    # (its address, the update state). Twenty a second before.
    assert console.count("Front panel drawn") <= 6

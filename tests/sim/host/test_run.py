"""The run as a whole: it starts, shows only its own lines, and stops in
order with its summary, whatever stops it; from any checkout; and it says
which part failed when one does not come up."""
import os
import re
import shutil
import signal

import pytest

from conftest import (BUILD, CONSOLE_LINE, NEVER_UP, SOURCE, HostSim, edited_checkout, needs_namespaces,
                      read_text, room_table_line, short_folder, summary, unit_processes, wait_for_text)
from patience import TIME_SCALE

pytestmark = [needs_namespaces, pytest.mark.timeout(120)]


@pytest.fixture(scope="module")
def shared_run():
    """One run of the unit and its peer for the tests that only read it; the
    last of them stops it with q."""
    folder = short_folder()
    sim = HostSim(folder, "--headless", "--keep")
    try:
        sim.wait_for(r"^keys: ")
        yield sim, folder
    finally:
        sim.kill()
        shutil.rmtree(folder)


def app_process(root):
    """The process id of the application whose unit root is `root`."""
    for pid in unit_processes(root):
        try:
            with open("/proc/%d/root%s/tmp/vexo-cp.pid" % (pid, root)) as f:
                inner = f.read().strip()
        except OSError:
            continue
        with open("/proc/%d/status" % pid) as f:
            # NSpid: its id here, then in the unit's namespace.
            ids = re.search(r"^NSpid:\s+(.*)$", f.read(), re.M).group(1).split()
        if ids[-1] == inner:
            return pid
    pytest.fail("no application process of " + root)


class TestSharedRun:
    """The tests that only read one run: one CTest entry, one start."""

    def test_each_unit_has_an_address_on_the_lan_it_shares_with_its_peer(self, shared_run):
        sim, _ = shared_run
        sim.wait_for(r"^LAN: eth0 192\.168\.16\.42/24, the peer's eth0 192\.168\.16\.43/24$")
        for root, address in ((sim.root, "192.168.16.42"), (sim.root + "/peer", "192.168.16.43")):
            # What the panel shows, and where the firmware's network finds the unit.
            wait_for_text(root + "/console.log", "Front panel address: " + address)
            wait_for_text(root + "/console.log", "network context on eth0 (%s," % address)
            assert "Front panel address: Unknown" not in read_text(root + "/console.log")

    def test_each_unit_has_a_ram_tmp_and_a_small_writeable_of_its_own(self, shared_run):
        sim, _ = shared_run
        sim.wait_for(r"^File systems of each unit: /tmp a tmpfs, /writeable a disk of 64 MiB$")
        for root in (sim.root, sim.root + "/peer"):
            # As the application sees them, in its own mount namespace.
            seen = "/proc/%d/root%s" % (app_process(root), root)
            assert len({os.stat(seen + part).st_dev for part in ("", "/tmp", "/writeable")}) == 3
            size = os.statvfs(seen + "/writeable")
            assert 48 << 20 < size.f_blocks * size.f_frsize <= 64 << 20
            with open("/proc/%d/mountinfo" % app_process(root)) as f:
                types = {fields[4]: line.split(" - ")[1].split()[0]
                         for line in f for fields in [line.split()]}
            assert types[root + "/tmp"] == "tmpfs"
            # An ext4 disk, or where no loop device can be set up (an emulator), a tmpfs as said.
            fallback = ("no loop device for an ext4 /writeable"
                        in "\n".join(sim.lines) + read_text(root + "/console.log"))
            assert types[root + "/writeable"] == ("tmpfs" if fallback else "ext4")

    @pytest.mark.usefixtures("multicast_interface")
    def test_the_peer_and_the_unit_enter_each_others_room_table(self, shared_run):
        sim, _ = shared_run
        sim.wait_for("^" + re.escape(room_table_line("0043", "02:1a:2b:3c:4d:5f")) + "$")
        # The peer finds the unit on its own schedule; its lines show as "peer: ...".
        peer_line = room_table_line("0042", "02:1a:2b:3c:4d:5e")[len("host-sim app: "):]
        sim.wait_for("^peer: " + re.escape(peer_line) + "$")

    # Last of the tests on the shared run: it ends the run.
    @pytest.mark.usefixtures("multicast_interface")
    def test_unit_runs_until_q_and_closes_with_its_summary(self, shared_run):
        sim, unit_tmp = shared_run
        had_amp_logs = os.path.exists("/tmp/amp-logs")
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


def build_farm(folder, names_through=None):
    """A build folder of links to the build's programs and libraries. With
    `names_through`, each link goes through a folder of links there, as a
    linker's run path names the checkout's real path."""
    for part in ("bin", "lib"):
        os.makedirs(os.path.join(folder, part))
        for name in os.listdir(os.path.join(BUILD, part)):
            target = os.path.join(BUILD, part, name)
            if names_through:
                os.makedirs(os.path.join(names_through, part), exist_ok=True)
                os.symlink(target, os.path.join(names_through, part, name))
                target = os.path.join(names_through, part, name)
            os.symlink(target, os.path.join(folder, part, name))


@pytest.mark.usefixtures("multicast_interface")
def test_runs_from_a_checkout_in_tmp_reached_through_a_link(host_sim, unit_tmp):
    """The unit's private /tmp must not hide the checkout (the peer starts
    from its script) nor what its build names by the real path."""
    link = os.path.join(unit_tmp, "link")
    if os.path.realpath(BUILD).startswith("/tmp/"):
        # The build itself lies in /tmp: its programs name that path, so the
        # checkout in /tmp is this one, reached through links.
        os.symlink(SOURCE, link)
        build = os.path.join(unit_tmp, "build-link")
        os.symlink(BUILD, build)
    else:
        checkout = os.path.join(unit_tmp, "checkout")
        for part in ("scripts/host-sim.sh", "sim/host"):
            source, target = os.path.join(SOURCE, part), os.path.join(checkout, part)
            if os.path.isdir(source):
                shutil.copytree(source, target)
            else:
                os.makedirs(os.path.dirname(target))
                shutil.copy(source, target)
        build_farm(os.path.join(checkout, "build"), names_through=os.path.join(checkout, "objects"))
        os.symlink(checkout, link)
        build = os.path.join(link, "build")
    sim = host_sim("--headless", "--keep", script=os.path.join(link, "scripts", "host-sim.sh"),
                   env={"QUELLON_BINARY_DIR": build})
    sim.wait_for(r"^keys: ")
    sim.wait_for(r"^host-sim app: room table: .*02:1a:2b:3c:4d:5f")
    sim.signal(signal.SIGTERM)
    lines = sim.finish()
    assert "host-sim app: stopped" in lines
    assert "host-sim app: stopped" in read_text(sim.root + "/peer/console.log")


def test_a_simulator_that_does_not_start_is_named_and_the_root_is_kept(host_sim, unit_tmp):
    build = os.path.join(unit_tmp, "build")
    build_farm(build)
    os.remove(os.path.join(build, "bin", "pru-sim"))
    with open(os.path.join(build, "bin", "pru-sim"), "w") as f:
        f.write("#!/bin/sh\necho 'no PRU today' >&2\nexit 3\n")
    os.chmod(os.path.join(build, "bin", "pru-sim"), 0o755)

    sim = host_sim("--headless", env={"QUELLON_BINARY_DIR": build})
    lines = sim.finish(status=1)
    assert re.search(r"^host-sim: pru-sim did not start: no .*/dev/mem$", "\n".join(lines), re.M)
    assert "Saved crash logs: none" in lines
    assert not [line for line in lines if line.startswith("keys: ")]
    # What the unit had is there to be looked at.
    assert lines[-1] == "Unit root kept, the run having failed: " + sim.root
    assert os.path.isfile(sim.root + "/writeable/config")


def test_seconds_ends_a_run_whose_application_never_comes_up(host_sim, unit_tmp):
    """An application that never shows its panel: only --seconds can end the
    run here."""
    sim = host_sim("--headless", "--seconds", "4", script=edited_checkout(unit_tmp, [NEVER_UP]),
                   env={"HOST_SIM_START_LIMIT": "600"})
    lines = sim.finish(timeout=90 * TIME_SCALE)
    assert not [line for line in lines if line.startswith("keys: ")]
    assert lines[-1] == "Unit root removed (--keep keeps it)"


def test_an_application_that_never_comes_up_is_shown_with_its_log(host_sim, unit_tmp):
    """An application that runs but never shows its panel, until the start
    limit."""
    sim = host_sim("--headless", script=edited_checkout(unit_tmp, [NEVER_UP]),
                   env={"HOST_SIM_START_LIMIT": "20"})
    lines = sim.finish(status=1, timeout=150 * TIME_SCALE)
    shown = lines.index("host-sim: the application did not show its panel within 20 s; the last lines of "
                        "%s/console.log:" % sim.root)
    log_end = [line for line in lines[shown + 1:shown + 13] if line.startswith("  | ")]
    assert log_end and all(len(line) <= 4 + 240 for line in log_end)
    # They are the log's own lines, each cut short.
    with open(os.path.join(sim.root, "console.log"), errors="replace") as f:
        logged = f.read().splitlines()
    assert all(any(line[4:] == whole[:240] for whole in logged) for line in log_end), log_end
    assert summary(lines)["Saved crash logs"] == "none"

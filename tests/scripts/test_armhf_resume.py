"""The armhf root's set-up after one that was cut short: a set-up killed
while dpkg configured the root's packages left dpkg's journal and packages
not yet configured, and apt then refuses every run on the root. The next
set-up configures them first, then goes on as usual."""
import hashlib
import os
import subprocess

import pytest

from patience import TIME_SCALE

pytestmark = pytest.mark.timeout(60)

ARMHF = os.path.join(os.environ["QUELLON_SOURCE_DIR"], "scripts", "armhf.sh")

# The steps that need the network or the emulator, as stand-ins that note
# their runs: apt refuses to install while dpkg's journal holds updates, as
# apt does, and the configuration takes the journal in and configures what is
# unpacked, as dpkg --configure -a does.
STAND_INS = r"""
armhf_apt() {
  if [ "$2" = install ] && [ -n "$(ls -A "$ROOT/var/lib/dpkg/updates")" ]; then
    echo "E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct the problem." >&2
    return 100
  fi
  echo "apt $2" >>"$STEPS"
}
armhf_configure() {
  echo configure >>"$STEPS"
  rm -f "$1"/var/lib/dpkg/updates/*
  sed -i 's/^Status: install ok unpacked$/Status: install ok installed/' "$1/var/lib/dpkg/status"
}
armhf_root_packages() { echo qtool; }
"""
WHOLE = ["apt update", "apt clean", "apt install", "configure", "apt clean"]


@pytest.mark.parametrize("status,journal,stamped,steps", [
    # Killed while dpkg configured the root: the first set-up's packages.
    ("unpacked", True, False, ["configure"] + WHOLE),
    # Killed between the unpacking and the configuration.
    ("unpacked", False, False, ["configure"] + WHOLE),
    # Killed while dpkg configured the packages that a new list added.
    ("unpacked", True, True, ["configure"]),
    # A whole root: nothing to do.
    ("installed", False, True, []),
], ids=["journal", "unpacked", "journal_of_an_added_package", "whole"])
def test_a_set_up_after_a_cut_configures_the_root_first_and_completes(tmp_path, status, journal, stamped, steps):
    root = tmp_path / "deps" / "armhf" / "root"
    dpkg = root / "var" / "lib" / "dpkg"
    (dpkg / "updates").mkdir(parents=True)
    (root / "etc").mkdir()
    (root / "etc" / "quellon-root").write_text("a root\n")
    (dpkg / "status").write_text("Package: qtool\nStatus: install ok %s\nArchitecture: armhf\nVersion: 1\n\n" % status)
    if journal:
        (dpkg / "updates" / "0000").write_text("Package: qtool\nStatus: install ok half-configured\n\n")
    stamp = root / "etc" / "quellon-packages.sha256"
    if stamped:
        stamp.write_text(hashlib.sha256(b"qtool\n").hexdigest() + "  -\n")
    work = tmp_path / "work"
    work.mkdir()
    result = subprocess.run(
        ["bash", "-c", 'source "$1"; eval "$2"; armhf_root "$3"', "sh", ARMHF, STAND_INS, str(work)],
        capture_output=True, text=True, timeout=30 * TIME_SCALE,
        env=dict(os.environ, QUELLON_DEPS=str(tmp_path / "deps"), ROOT=str(root), STEPS=str(tmp_path / "steps")))
    assert result.returncode == 0, result.stdout + result.stderr
    ran = (tmp_path / "steps").read_text().splitlines() if (tmp_path / "steps").exists() else []
    assert ran == steps
    assert "Status: install ok installed" in (dpkg / "status").read_text()
    assert not os.listdir(dpkg / "updates")
    assert stamp.read_text() == hashlib.sha256(b"qtool\n").hexdigest() + "  -\n"

"""The armhf root's packages unpacked natively: into a merged-/usr root
without undoing its links, entered in dpkg's database as dpkg would leave
them, a newer version in place of the older one's entry, with few process
starts per package (each costs on a busy machine), and a file that two
packages ship as a serial unpacking leaves it."""
import os
import subprocess

import pytest

from patience import TIME_SCALE

# Each package is a few process starts: tens of seconds on a busy machine.
pytestmark = pytest.mark.timeout(240)

ARMHF = os.path.join(os.environ["QUELLON_SOURCE_DIR"], "scripts", "armhf.sh")


def make_deb(folder, name, version, arch, multi_arch=None, files=()):
    tree = folder / ("%s-%s" % (name, version))
    (tree / "DEBIAN").mkdir(parents=True)
    control = "Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: t <t@t>\nDescription: t\n" % (
        name, version, arch)
    if multi_arch:
        control += "Multi-Arch: %s\n" % multi_arch
    (tree / "DEBIAN" / "control").write_text(control)
    (tree / "DEBIAN" / "postinst").write_text("#!/bin/sh\nexit 0\n")
    (tree / "DEBIAN" / "postinst").chmod(0o755)
    for path in files:
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_text("%s %s" % (name, version))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", str(tree), str(folder / (tree.name + ".deb"))],
                   check=True, capture_output=True)
    return folder / (tree.name + ".deb")


def unpack(root, work, debs):
    """Unpacks the packages; the number of dpkg-deb calls it took."""
    archives = root / "var/cache/apt/archives"
    for old in archives.glob("*.deb"):
        old.unlink()
    for deb in debs:
        deb.rename(archives / deb.name)
    # Each dpkg-deb call leaves a line.
    counting = work / "counting"
    counting.mkdir(exist_ok=True)
    calls = work / "dpkg-deb-calls"
    calls.write_text("")
    (counting / "dpkg-deb").write_text('#!/bin/sh\necho "$*" >>%s\nexec /usr/bin/dpkg-deb "$@"\n' % calls)
    (counting / "dpkg-deb").chmod(0o755)
    # Sourced, the script defines its functions and runs nothing.
    subprocess.run(["bash", "-c", 'source "$1"; armhf_unpack "$2" "$3"', "sh", ARMHF, str(root), str(work)],
                   check=True, capture_output=True, text=True, timeout=200 * TIME_SCALE,
                   env=dict(os.environ, QUELLON_DEPS=str(root.parent / "deps"),
                            PATH="%s:%s" % (counting, os.environ["PATH"])))
    return len(calls.read_text().splitlines())


def stanzas(root):
    text = (root / "var/lib/dpkg/status").read_text()
    return [dict(line.split(": ", 1) for line in s.splitlines()) for s in text.split("\n\n") if s.strip()]


def make_root(tmp_path):
    root, work, debs = tmp_path / "root", tmp_path / "work", tmp_path / "debs"
    for folder in ("usr/bin", "var/lib/dpkg/info", "var/cache/apt/archives"):
        (root / folder).mkdir(parents=True)
    (root / "bin").symlink_to("usr/bin")
    (root / "var/lib/dpkg/status").write_text("")
    work.mkdir()
    debs.mkdir()
    return root, work, debs


def test_unpacks_into_a_merged_usr_root_and_replaces_an_older_entry(tmp_path):
    root, work, debs = make_root(tmp_path)

    calls = unpack(root, work, [make_deb(debs, "libq", "1", "armhf", "same", ["usr/lib/q/one"]),
                                make_deb(debs, "qtool", "1", "armhf", None, ["bin/qtool"]),
                                make_deb(debs, "qdata", "1", "all", None, ["usr/share/q/data"])])
    # One call for the control files and their fields, one for the files.
    assert calls == 2 * 3
    assert (root / "bin").is_symlink()
    assert (root / "usr/bin/qtool").read_text() == "qtool 1"
    info = root / "var/lib/dpkg/info"
    assert "/bin/qtool" in (info / "qtool.list").read_text().splitlines()
    assert (info / "libq:armhf.postinst").exists() and (info / "libq:armhf.list").exists()

    unpack(root, work, [make_deb(debs, "libq", "2", "armhf", "same", ["usr/lib/q/one"])])
    entries = {(s["Package"], s["Version"]): s["Status"] for s in stanzas(root)}
    assert entries == {("libq", "2"): "install ok unpacked", ("qtool", "1"): "install ok unpacked",
                       ("qdata", "1"): "install ok unpacked"}
    assert (root / "usr/lib/q/one").read_text() == "libq 2"


def test_a_file_that_two_packages_ship_is_the_last_ones_in_the_archives_order(tmp_path):
    root, work, debs = make_root(tmp_path)
    # The same file under both of its names (/bin leads into /usr/bin), from
    # the last of a batch of packages and the first of the next, which
    # unpack side by side: the second, alone, is done first.
    packages = [make_deb(debs, "qa%d" % n, "1", "all", None, ["usr/share/qa%d/own" % n]) for n in range(7)]
    packages += [make_deb(debs, "qb", "1", "armhf", None, ["bin/qshared"]),
                 make_deb(debs, "qc", "1", "armhf", None, ["usr/bin/qshared"])]
    unpack(root, work, packages)
    assert (root / "usr/bin/qshared").read_text() == "qc 1"
    assert "/bin/qshared" in (root / "var/lib/dpkg/info/qb.list").read_text().splitlines()
    assert "/usr/bin/qshared" in (root / "var/lib/dpkg/info/qc.list").read_text().splitlines()

"""The armhf root's packages unpacked natively: into a merged-/usr root
without undoing its links, entered in dpkg's database as dpkg would leave
them, and a newer version in place of the older one's entry."""
import os
import subprocess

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
        (tree / path).write_text(version)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", str(tree), str(folder / (tree.name + ".deb"))],
                   check=True, capture_output=True)
    return folder / (tree.name + ".deb")


def unpack(root, work, debs):
    archives = root / "var/cache/apt/archives"
    for old in archives.glob("*.deb"):
        old.unlink()
    for deb in debs:
        deb.rename(archives / deb.name)
    # Sourced, the script defines its functions and runs nothing.
    subprocess.run(["bash", "-c", 'source "$1"; armhf_unpack "$2" "$3"', "sh", ARMHF, str(root), str(work)],
                   check=True, capture_output=True, text=True, timeout=60,
                   env=dict(os.environ, QUELLON_DEPS=str(root.parent / "deps")))


def stanzas(root):
    text = (root / "var/lib/dpkg/status").read_text()
    return [dict(line.split(": ", 1) for line in s.splitlines()) for s in text.split("\n\n") if s.strip()]


def test_unpacks_into_a_merged_usr_root_and_replaces_an_older_entry(tmp_path):
    root, work, debs = tmp_path / "root", tmp_path / "work", tmp_path / "debs"
    for folder in ("usr/bin", "var/lib/dpkg/info", "var/cache/apt/archives"):
        (root / folder).mkdir(parents=True)
    (root / "bin").symlink_to("usr/bin")
    (root / "var/lib/dpkg/status").write_text("")
    work.mkdir()
    debs.mkdir()

    unpack(root, work, [make_deb(debs, "libq", "1", "armhf", "same", ["usr/lib/q/one"]),
                        make_deb(debs, "qtool", "1", "armhf", None, ["bin/qtool"]),
                        make_deb(debs, "qdata", "1", "all", None, ["usr/share/q/data"])])
    assert (root / "bin").is_symlink()
    assert (root / "usr/bin/qtool").read_text() == "1"
    info = root / "var/lib/dpkg/info"
    assert "/bin/qtool" in (info / "qtool.list").read_text().splitlines()
    assert (info / "libq:armhf.postinst").exists() and (info / "libq:armhf.list").exists()

    unpack(root, work, [make_deb(debs, "libq", "2", "armhf", "same", ["usr/lib/q/one"])])
    entries = {(s["Package"], s["Version"]): s["Status"] for s in stanzas(root)}
    assert entries == {("libq", "2"): "install ok unpacked", ("qtool", "1"): "install ok unpacked",
                       ("qdata", "1"): "install ok unpacked"}
    assert (root / "usr/lib/q/one").read_text() == "2"

"""Every program and library of the build that links GUPnP loads the build's own libsoup (the
dependency folder's, whose server keeps nothing of a closed connection), never the system's:
each names libsoup itself, so the loader takes it through the run path before GUPnP asks for
the same soname."""
import os
import subprocess

BUILD = os.environ["QUELLON_BINARY_DIR"]
SYSTEM_FOLDERS = ("/lib/", "/usr/lib/", "/usr/local/lib/")


def elf_files():
    for folder in ("bin", "lib"):
        for name in sorted(os.listdir(os.path.join(BUILD, folder))):
            path = os.path.join(BUILD, folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        yield path


def loaded(path):
    """The libraries the loader resolves for a program or library, by soname."""
    out = subprocess.run(["ldd", path], capture_output=True, text=True, timeout=60).stdout
    libraries = {}
    for line in out.splitlines():
        name, arrow, where = line.strip().partition(" => ")
        if arrow:
            libraries[name] = where.rpartition(" (")[0]
    return libraries


def test_what_links_gupnp_loads_the_builds_own_libsoup():
    found = {}
    for path in elf_files():
        libraries = loaded(path)
        if "libgupnp-1.6.so.0" in libraries:
            found[os.path.relpath(path, BUILD)] = libraries.get("libsoup-3.0.so.0", "not found")
    assert "lib/libcorvina.so" in found, "libcorvina was not built"
    wrong = {name: where for name, where in found.items() if where.startswith(SYSTEM_FOLDERS) or where == "not found"}
    assert wrong == {}
    assert len(set(found.values())) == 1, found

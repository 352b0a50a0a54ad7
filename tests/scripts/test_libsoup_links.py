"""Every program and library of the build that links GUPnP loads the build's own libsoup (the
dependency folder's, whose server keeps nothing of a closed connection), never the system's:
each names libsoup itself, so the loader takes it through the run path before GUPnP asks for
the same soname.

The loader resolves a file's libraries from what its dynamic section says (the sonames it needs,
its run path, with $ORIGIN its folder): files of one folder that say the same load the same, so
the loader is asked once for each such kind of file, not for every file."""
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

from elfheaders import dynamic_sections, elf_paths
from patience import TIME_SCALE

BUILD = os.environ["QUELLON_BINARY_DIR"]
SYSTEM_FOLDERS = ("/lib/", "/usr/lib/", "/usr/local/lib/")


def elf_files():
    paths = []
    for folder in ("bin", "lib"):
        for name in sorted(os.listdir(os.path.join(BUILD, folder))):
            path = os.path.join(BUILD, folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                paths.append(path)
    return elf_paths(paths)


def loaded(path):
    """The libraries the loader resolves for a program or library, by soname."""
    out = subprocess.run(["ldd", path], capture_output=True, text=True, timeout=60 * TIME_SCALE).stdout
    libraries = {}
    for line in out.splitlines():
        name, arrow, where = line.strip().partition(" => ")
        if arrow:
            libraries[name] = where.rpartition(" (")[0]
    return libraries


def test_what_links_gupnp_loads_the_builds_own_libsoup():
    kinds = {}
    for path, section in dynamic_sections(elf_files()).items():
        kind = (os.path.dirname(path), tuple(section["NEEDED"]), section["RUNPATH"], section["RPATH"])
        kinds.setdefault(kind, []).append(path)
    with ThreadPoolExecutor(os.cpu_count()) as pool:
        resolved = pool.map(lambda paths: loaded(paths[0]), kinds.values())
    found = {}
    for paths, libraries in zip(kinds.values(), resolved):
        if "libgupnp-1.6.so.0" in libraries:
            for path in paths:
                found[os.path.relpath(path, BUILD)] = libraries.get("libsoup-3.0.so.0", "not found")
    assert "lib/libcorvina.so" in found, "libcorvina was not built"
    wrong = {name: where for name, where in found.items() if where.startswith(SYSTEM_FOLDERS) or where == "not found"}
    assert wrong == {}
    assert len(set(found.values())) == 1, found

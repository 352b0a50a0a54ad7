"""Only programs that load libcorvina carry the interpreter: every other program of the build
(tests of a layer, drivers, benchmarks, tools) links the static logger and no libpython."""
import os
import subprocess

BIN = os.path.join(os.environ["QUELLON_BINARY_DIR"], "bin")


def needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, timeout=30).stdout
    return [line.rpartition("[")[2].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def programs():
    for name in sorted(os.listdir(BIN)):
        path = os.path.join(BIN, name)
        with open(path, "rb") as f:
            if f.read(4) == b"\x7fELF":
                yield name, needed(path)


def test_programs_without_libcorvina_link_no_python():
    found = list(programs())
    assert any("libcorvina.so" in libs for _, libs in found), "no program of libcorvina's tests was built"
    wrong = [name for name, libs in found
             if "libcorvina.so" not in libs and any(lib.startswith(("libpython", "libvantor")) for lib in libs)]
    assert wrong == [], wrong

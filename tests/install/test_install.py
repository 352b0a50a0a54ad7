"""`cmake --install` stages the deliverables into the unit's layout, and
Debian's python3 imports both modules from the application folder there
without any help from the build tree, with the libsoup staged beside them."""
import json
import os
import pathlib
import subprocess

import pytest

from patience import TIME_SCALE

# What the unit's application does first, run as `python python_main.py` in
# its folder: libcorvina before libvantor, so libcorvina must find libvantor
# by itself; then the files that back each module in the process.
PROBE = """
import json, sys
import libcorvina, libvantor
libvantor.Logger()
mapped = sorted({line.split()[-1] for line in open("/proc/self/maps") if "/lib" in line and ".so" in line})
with open(sys.argv[1], "w") as out:
    json.dump({"modules": [libcorvina.__file__, libvantor.__file__], "mapped": mapped}, out)
"""


@pytest.fixture(scope="module")
def image(tmp_path_factory, build_cache):
    root = tmp_path_factory.mktemp("image")
    r = subprocess.run([build_cache["CMAKE_COMMAND"], "--install", os.environ["QUELLON_BINARY_DIR"], "--prefix", "/usr"],
                       env=dict(os.environ, DESTDIR=str(root)), capture_output=True, text=True,
                       timeout=120 * TIME_SCALE)
    assert r.returncode == 0, r.stdout + r.stderr
    return root


def test_programs_libraries_and_module_links_land_in_the_unit_layout(image, build_cache):
    libdir = image / "usr" / build_cache["CMAKE_INSTALL_LIBDIR"]
    app = image / build_cache["QUELLON_APP_DIR"].lstrip("/")
    for program in ("launcher", "portwick"):
        assert os.access(image / "usr" / "bin" / program, os.X_OK), program
    for module in ("libvantor.so", "libcorvina.so"):
        assert (libdir / module).is_file()
        link = app / module
        assert link.is_symlink() and not os.path.isabs(os.readlink(link)), f"{link} is no relative link"
        assert link.resolve() == (libdir / module).resolve()
    # The button driver, when the build makes it, goes to its kernel's module tree.
    built = sorted(pathlib.Path(os.environ["QUELLON_BINARY_DIR"], "drivers").rglob("quellon-buttons.ko"))
    staged = sorted(image.glob("lib/modules/*/extra/quellon-buttons.ko"))
    assert len(staged) == len(built)
    assert [p.read_bytes() for p in staged] == [p.read_bytes() for p in built]
    # Simulators and tests stay out of the unit.
    assert not list(image.rglob("*-sim")) and not list(image.rglob("*test*"))


def test_debian_python_imports_both_modules_from_the_application_folder(image, build_cache):
    app = image / build_cache["QUELLON_APP_DIR"].lstrip("/")
    (app / "probe.py").write_text(PROBE)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    report = image / "probe.json"
    r = subprocess.run(["/usr/bin/python3", "probe.py", str(report)], cwd=app, env=env,
                       capture_output=True, text=True, timeout=60 * TIME_SCALE)
    assert r.returncode == 0, r.stderr
    found = json.loads(report.read_text())
    assert all(path.startswith(str(app)) for path in found["modules"]), found["modules"]
    # One image of each library, both from the staged tree: one logger per
    # process, and nothing loaded from the build tree.
    for name in ("libvantor.so", "libcorvina.so"):
        images = {os.path.realpath(p) for p in found["mapped"] if os.path.basename(p) == name}
        assert len(images) == 1, (name, found["mapped"])
        assert images.pop().startswith(str(image)), (name, found["mapped"])
    # GUPnP's libsoup is the one staged with the firmware, not the system's.
    soups = {os.path.realpath(p) for p in found["mapped"] if os.path.basename(p).startswith("libsoup-3.0.so")}
    assert len(soups) == 1 and soups.pop().startswith(str(image)), found["mapped"]

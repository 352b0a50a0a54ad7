"""Points the Python tests at a build: the one named by QUELLON_BINARY_DIR
(ctest sets it), else build/ at the top of the tree, so that plain `pytest`
in tests/ runs them too."""
import ctypes
import errno
import os
import socket
import subprocess
import sys
import tempfile

import pytest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The helper modules beside this file serve the tests of every folder.
if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from patience import TIME_SCALE  # noqa: E402  (on the path set above)


def read_cache(binary_dir):
    """The entries of a build's CMakeCache.txt, by name."""
    entries = {}
    with open(os.path.join(binary_dir, "CMakeCache.txt")) as cache:
        for line in cache:
            name, sep, value = line.rstrip("\n").partition("=")
            if sep and not line.startswith(("#", "//")):
                entries[name.partition(":")[0]] = value
    return entries


def _use_build():
    binary_dir = os.path.abspath(os.environ.get("QUELLON_BINARY_DIR") or os.path.join(SOURCE_DIR, "build"))
    if not os.path.exists(os.path.join(binary_dir, "lib", "libcorvina.so")):
        sys.exit(f"No firmware build in {binary_dir}. Build it first:\n"
                 f"  cd {SOURCE_DIR} && cmake --preset default && cmake --build --preset default\n"
                 "or name another build folder in QUELLON_BINARY_DIR.")
    cache = read_cache(binary_dir)
    if cache.get("QUELLON_SANITIZE") == "ON" and "libasan" not in os.environ.get("LD_PRELOAD", ""):
        sys.exit(f"{binary_dir} is a sanitizer build: its Python tests need the sanitizer runtimes "
                 "preloaded; run them through ctest (scripts/test.sh --sanitize).")
    lib = os.path.join(binary_dir, "lib")
    os.environ["QUELLON_BINARY_DIR"] = binary_dir
    os.environ["QUELLON_SOURCE_DIR"] = SOURCE_DIR
    if lib not in sys.path:
        sys.path.insert(0, lib)
    if lib not in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [lib, os.environ.get("PYTHONPATH")]))
    os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
    os.environ.setdefault("SDL_AUDIODRIVER", "dummy")
    # Temporary trees go where the build keeps them: short paths, for the
    # simulated chips' Unix sockets.
    if "TMPDIR" not in os.environ and cache.get("QUELLON_TEST_TMP"):
        os.makedirs(cache["QUELLON_TEST_TMP"], exist_ok=True)
        os.environ["TMPDIR"] = cache["QUELLON_TEST_TMP"]
        tempfile.tempdir = None
    # A unit root that holds nothing, as ctest sets it: on ARM the firmware
    # opens the unit's own /dev/mem when AMP_ROOT is unset.
    os.environ.setdefault("AMP_ROOT", os.path.join(cache.get("QUELLON_TEST_TMP", binary_dir), "no-unit"))
    return cache


BUILD_CACHE = _use_build()




def pytest_collection_modifyitems(config, items):
    """Each case's time limit (its timeout mark, else the ini's) counts the
    build's time scale."""
    if TIME_SCALE == 1:
        return
    for item in items:
        marker = item.get_closest_marker("timeout")
        kwargs = dict(marker.kwargs) if marker else {}
        if marker and marker.args:
            seconds = marker.args[0]
        else:
            seconds = kwargs.pop("timeout", None) or config.getini("timeout")
        kwargs.pop("timeout", None)
        item.add_marker(pytest.mark.timeout(float(seconds) * TIME_SCALE, **kwargs), append=False)


@pytest.fixture(scope="session")
def build_cache():
    """The CMake cache of the build under test."""
    return BUILD_CACHE


CLONE_NEWNET = 0x40000000


@pytest.fixture(scope="session")
def private_network():
    """Puts the test process, and every process it starts from then on, into a
    network namespace with only loopback, up, so that no packet of a test
    reaches the host's network; the old namespace comes back afterwards."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        if libc.unshare(CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET) failed: the test needs a network of its own")
        try:
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
            yield
        finally:
            if libc.setns(home, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "cannot return to the original network namespace")
    finally:
        os.close(home)


@pytest.fixture(scope="session")
def multicast_interface():
    """Skips, with the reason, when the emulator that runs the tests on another
    architecture (qemu-user 7.2) refuses IP_MULTICAST_IF, which every kernel
    grants and UPnP discovery needs."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("0.0.0.0"))
        except OSError as e:
            if e.errno == errno.ENOPROTOOPT:
                pytest.skip("the emulator refuses IP_MULTICAST_IF (qemu-user 7.2), which UPnP discovery needs")
            raise



CLONE_NEWNS = 0x00020000
MS_NOSUID, MS_NODEV, MS_REC, MS_PRIVATE = 0x2, 0x4, 0x4000, 0x40000
MNT_DETACH = 0x2
_private_mounts = []


def _libc_call(name, *args):
    libc = ctypes.CDLL(None, use_errno=True)
    if getattr(libc, name)(*args) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{name}{args}: {os.strerror(err)}")


def _enter_private_mounts():
    """Moves the test process, and every process it starts from then on, into
    a mount namespace of its own whose mounts never reach the host's."""
    if not _private_mounts:
        _libc_call("unshare", CLONE_NEWNS)
        _libc_call("mount", None, b"/", None, MS_REC | MS_PRIVATE, None)
        _private_mounts.append(True)


class UnitLayout:
    """The unit's file systems under a unit root: `tmp` a RAM file system and
    `writeable` a separate, small one (size-limited tmpfs mounts: two mounts are
    two file systems, so a move between them is a copy, and `writeable` fills
    up), as on the unit. Mounted in a private mount namespace (needs root)."""

    WRITEABLE_BYTES = 64 << 20

    def __init__(self, root, writeable_bytes=WRITEABLE_BYTES):
        _enter_private_mounts()
        self.root = root
        self.tmp = root / "tmp"
        self.writeable = root / "writeable"
        self._mounted = []
        for where, options in ((self.tmp, "mode=1777"), (self.writeable, f"mode=0755,size={writeable_bytes}")):
            where.mkdir(parents=True, exist_ok=True)
            _libc_call("mount", b"tmpfs", str(where).encode(), b"tmpfs", MS_NOSUID | MS_NODEV, options.encode())
            self._mounted.append(where)

    def writeable_available(self):
        info = os.statvfs(self.writeable)
        return info.f_bavail * info.f_frsize

    def fill_writeable(self, leave=0):
        """Fills `writeable` with one filler file until at most `leave` bytes remain."""
        with open(self.writeable / ".filler", "ab", buffering=0) as filler:
            while (want := self.writeable_available() - leave) > 0:
                try:
                    filler.write(b"f" * max(4096, min(want, 1 << 20) // 4096 * 4096))
                except OSError as e:
                    if e.errno == errno.ENOSPC:
                        break
                    raise

    def free_writeable(self):
        (self.writeable / ".filler").unlink(missing_ok=True)

    def unmount(self):
        for where in reversed(self._mounted):
            _libc_call("umount2", str(where).encode(), MNT_DETACH)
        self._mounted.clear()


@pytest.fixture
def unit_layout():
    """Makes UnitLayout(root[, writeable_bytes]) for a test and unmounts each at its end."""
    layouts = []

    def make(root, writeable_bytes=UnitLayout.WRITEABLE_BYTES):
        layouts.append(UnitLayout(root, writeable_bytes))
        return layouts[-1]

    yield make
    for layout in reversed(layouts):
        layout.unmount()

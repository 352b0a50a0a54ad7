"""scripts/run-host.sh from a checkout in /tmp reached through a link: the
build names the folder it was configured from, and the unit's private /tmp
hides the link, so the configure goes from the real path. The configure is
a real one; the build after it is refused."""
import os
import shutil
import subprocess
import tempfile

import pytest

# A configure starts hundreds of processes: minutes on a busy machine.
pytestmark = pytest.mark.timeout(840)

SOURCE = os.environ["QUELLON_SOURCE_DIR"]


def test_run_host_configures_a_checkout_reached_through_a_link_by_its_real_path(tmp_path):
    if subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip() == "armhf":
        pytest.skip("the armhf test system is no build host: the run's set-up would install the build's packages there")
    folder = tempfile.mkdtemp(prefix="run-host-", dir="/tmp")
    try:
        checkout = os.path.join(folder, "checkout")
        shutil.copytree(SOURCE, checkout, symlinks=True, ignore=shutil.ignore_patterns(".git", "build*"))
        link = os.path.join(folder, "link")
        os.symlink(checkout, link)
        shim = tmp_path / "cmake"
        shim.write_text('#!/bin/sh\nfor a; do [ "$a" != --build ] || { echo "build refused" >&2; exit 3; }; done\n'
                        'exec %s "$@"\n' % shutil.which("cmake"))
        shim.chmod(0o755)
        result = subprocess.run(["bash", os.path.join(link, "scripts", "run-host.sh"), "--headless"],
                                cwd=link, capture_output=True, text=True, timeout=780,
                                env=dict(os.environ, PATH="%s:%s" % (tmp_path, os.environ["PATH"])))
        assert "build refused" in result.stderr, result.stdout + result.stderr
        with open(os.path.join(checkout, "build", "CMakeCache.txt")) as f:
            cache = f.read().splitlines()
        assert "CMAKE_HOME_DIRECTORY:INTERNAL=" + checkout in cache
        assert "CMAKE_CACHEFILE_DIR:INTERNAL=%s/build" % checkout in cache
    finally:
        shutil.rmtree(folder)

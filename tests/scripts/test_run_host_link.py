"""scripts/test.sh and then scripts/run-host.sh from a checkout in /tmp
reached through a link: the build names the folder it was configured from,
and the unit's private /tmp hides the link, so each configures from the real
path, and the second finds the first's build folder its own. The configures
are real ones; the builds after them are refused."""
import os
import shutil
import subprocess
import tempfile

import pytest

from patience import TIME_SCALE

# Two configures, each starting hundreds of processes: minutes on a busy machine.
pytestmark = pytest.mark.timeout(840)

SOURCE = os.environ["QUELLON_SOURCE_DIR"]


def test_test_sh_and_run_host_configure_a_checkout_reached_through_a_link_by_its_real_path(tmp_path):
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
        env = dict(os.environ, PATH="%s:%s" % (tmp_path, os.environ["PATH"]))

        def cache():
            with open(os.path.join(checkout, "build", "CMakeCache.txt")) as f:
                return f.read().splitlines()

        for script in ("test.sh", "run-host.sh"):
            result = subprocess.run(["bash", os.path.join(link, "scripts", script)], cwd=link,
                                    capture_output=True, text=True, timeout=390 * TIME_SCALE, env=env)
            # Configured, and stopped at the build.
            assert "build refused" in result.stderr, (script, result.stdout + result.stderr)
            assert "CMAKE_HOME_DIRECTORY:INTERNAL=" + checkout in cache(), script
            assert "CMAKE_CACHEFILE_DIR:INTERNAL=%s/build" % checkout in cache(), script
    finally:
        shutil.rmtree(folder)

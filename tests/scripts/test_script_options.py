"""The scripts' help runs nothing, and the layering check fails on a folder
that is not the tree."""
import os
import subprocess

import pytest

SCRIPTS = os.path.join(os.environ["QUELLON_SOURCE_DIR"], "scripts")
# Every tool that setting up or building would start.
TOOLS = ("cmake", "ctest", "apt-get", "dpkg-query", "make", "c++", "pkg-config")


@pytest.mark.timeout(30)
@pytest.mark.parametrize("script", ["test.sh", "setup.sh", "armhf.sh", "test-summary.sh"])
@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_is_shown_and_nothing_runs(tmp_path, script, option):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in TOOLS:
        fake = bin_dir / tool
        fake.write_text("#!/bin/sh\necho %s >> '%s'\nexit 1\n" % (tool, tmp_path / "ran"))
        fake.chmod(0o755)
    result = subprocess.run(["bash", os.path.join(SCRIPTS, script), option], capture_output=True, text=True,
                            timeout=20, env=dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"])))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: scripts/" + script)
    assert not (tmp_path / "ran").exists(), (tmp_path / "ran").read_text()


@pytest.mark.timeout(30)
def test_setup_refuses_an_unknown_argument():
    result = subprocess.run(["bash", os.path.join(SCRIPTS, "setup.sh"), "--bogus"], capture_output=True,
                            text=True, timeout=20)
    assert result.returncode == 2
    assert "usage: " in result.stderr


@pytest.mark.timeout(60)
@pytest.mark.parametrize("folder,says", [
    ("missing", "no such folder"), ("empty", "no sources to check"),
])
def test_layering_check_fails_on_a_folder_that_is_not_the_tree(tmp_path, folder, says):
    (tmp_path / "empty").mkdir()
    result = subprocess.run(["/usr/bin/python3", os.path.join(SCRIPTS, "check_layering.py"), str(tmp_path / folder)],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert says in result.stdout

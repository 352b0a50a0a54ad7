"""The scripts' help runs nothing, a misspelt option is refused before
anything runs, and the layering check fails on a folder that is not the
tree."""
import os
import subprocess

import pytest

from patience import TIME_SCALE

SOURCE = os.environ["QUELLON_SOURCE_DIR"]
SCRIPTS = os.path.join(SOURCE, "scripts")
# Every tool that setting up, building or testing would start.
TOOLS = ("cmake", "ctest", "apt-get", "dpkg-query", "make", "c++", "pkg-config", "unshare", "mount")
PYTHON = "/usr/bin/python3"


def run_with_fake_tools(tmp_path, command):
    """Runs the command with every tool above a fake that notes its run and
    fails; the result, and the tools that ran."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in TOOLS:
        fake = bin_dir / tool
        fake.write_text("#!/bin/sh\necho %s >> '%s'\nexit 1\n" % (tool, tmp_path / "ran"))
        fake.chmod(0o755)
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=20 * TIME_SCALE,
                            env=dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"])))
    ran = (tmp_path / "ran").read_text() if (tmp_path / "ran").exists() else ""
    return result, ran


SHELL_SCRIPTS = [["bash", os.path.join(SCRIPTS, name)]
                 for name in ("test.sh", "setup.sh", "armhf.sh", "test-summary.sh")] + [
    ["bash", os.path.join(SOURCE, ".ci", "run")]]
PYTHON_SCRIPTS = [[PYTHON, os.path.join(SCRIPTS, name)]
                  for name in ("check_layering.py", "check_structure.py", "gen-colour-table.py")] + [
    [PYTHON, os.path.join(SOURCE, "sim", "host", name)] for name in ("seed_unit.py", "python_main.py")]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("command", SHELL_SCRIPTS + PYTHON_SCRIPTS, ids=lambda c: os.path.basename(c[1]))
@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_is_shown_and_nothing_runs(tmp_path, command, option):
    result, ran = run_with_fake_tools(tmp_path, command + [option])
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: "), result.stdout
    # It says what the script does, not only how to call it.
    assert len(result.stdout.split("\n\n", 1)[-1].split()) >= 8, result.stdout
    assert not ran, ran
    assert sorted(os.listdir(tmp_path)) == ["bin"]


# A misspelt option of ours or of ctest's, anywhere among the arguments.
MISSPELT = [
    ("test.sh", ["--sanitise"]), ("test.sh", ["-R", "Logger", "--output-on-failur"]),
    ("test.sh", ["--sanitize", "--bogus"]), ("test.sh", ["--target", "arm"]),
    ("test.sh", ["--target", "armhf", "--setup-onl"]), ("armhf.sh", ["--setup-only", "--bogus"]),
    ("run-host.sh", ["--kep"]), ("run-host.sh", ["--headless", "--seconds"]), ("setup.sh", ["--bogus"]),
    ("test-summary.sh", ["--bogus", "log"]),
]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("command", [["bash", os.path.join(SCRIPTS, name)] + args for name, args in MISSPELT] + [
    ["bash", os.path.join(SOURCE, ".ci", "run"), "--bogus"]] + [c + ["--bogus"] for c in PYTHON_SCRIPTS],
    ids=lambda c: " ".join([os.path.basename(c[1])] + c[2:]))
def test_a_misspelt_option_is_refused_before_anything_runs(tmp_path, command):
    result, ran = run_with_fake_tools(tmp_path, command)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "usage: " in result.stderr
    assert not ran, ran
    assert sorted(os.listdir(tmp_path)) == ["bin"]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("folder,says", [
    ("missing", "no such folder"), ("empty", "no sources to check"),
])
def test_layering_check_fails_on_a_folder_that_is_not_the_tree(tmp_path, folder, says):
    (tmp_path / "empty").mkdir()
    result = subprocess.run(["/usr/bin/python3", os.path.join(SCRIPTS, "check_layering.py"), str(tmp_path / folder)],
                            capture_output=True, text=True, timeout=30 * TIME_SCALE)
    assert result.returncode == 2
    assert says in result.stdout

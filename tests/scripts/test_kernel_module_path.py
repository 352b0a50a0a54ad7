"""The kernel module builds from a checkout whose path holds a space, which
kbuild itself refuses."""
import os
import shutil
import subprocess

import pytest

from patience import TIME_SCALE

SOURCE = os.environ["QUELLON_SOURCE_DIR"]
DRIVER = os.path.join(SOURCE, "drivers", "quellon-buttons")
SOURCES = ("Kbuild", "quellon-buttons.c", "quellon-buttons-logic.h")

# A tree holding only the driver and the build's kernel module rules.
PROJECT = """cmake_minimum_required(VERSION 3.16)
project(spaced NONE)
include(%s/cmake/KernelModule.cmake)
quellon_kernel_module(buttons KO quellon-buttons.ko SOURCES %s)
"""


@pytest.mark.timeout(900)
def test_the_module_builds_from_a_path_with_a_space(tmp_path):
    checkout = tmp_path / "my checkout"
    checkout.mkdir()
    for name in SOURCES:
        shutil.copy(os.path.join(DRIVER, name), checkout / name)
    (checkout / "CMakeLists.txt").write_text(PROJECT % (SOURCE, " ".join(SOURCES)))
    build = checkout / "build"
    env = dict(os.environ, TMPDIR=str(tmp_path))
    configured = subprocess.run(["cmake", "-S", str(checkout), "-B", str(build)], capture_output=True,
                                text=True, timeout=240 * TIME_SCALE, env=env)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    if "modules are skipped" in configured.stdout:
        pytest.skip("no Debian 6.1 kernel headers for this architecture")
    built = subprocess.run(["cmake", "--build", str(build)], capture_output=True, text=True, timeout=600 * TIME_SCALE,
                           env=env)
    assert built.returncode == 0, built.stdout[-3000:] + built.stderr[-3000:]
    assert (build / "kbuild" / "quellon-buttons.ko").stat().st_size > 0

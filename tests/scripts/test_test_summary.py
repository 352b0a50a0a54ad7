"""The run's closing counts: tests that ran, passed and failed, the cases
that skipped themselves inside them (googletest and pytest), and each
reason given, from a ctest log."""
import os
import subprocess

from patience import TIME_SCALE

SUMMARY = os.path.join(os.environ["QUELLON_SOURCE_DIR"], "scripts", "test-summary.sh")

# A googletest case that skipped itself and one that passed, a failed
# pytest file with two skipped cases of one reason, a passed one with a
# skipped case of another, a script that ended with the skip code, and a
# benchmark that passes by what its output holds.
LOG = """\
1/6 Testing: Engine.Finds
1/6 Test: Engine.Finds
Output:
----------------------------------------------------------
[ RUN      ] Engine.Finds
/src/tests/engine_test.cpp:84: Skipped
the emulator refuses IP_MULTICAST_IF (qemu-user 7.2), which UPnP discovery needs

[  SKIPPED ] Engine.Finds (3 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Engine.Finds
<end of output>
Test time =   0.12 sec
----------------------------------------------------------
Test Pass Reason:
Skip regular expression found in output. Regex=[\\[  SKIPPED \\]]
2/6 Testing: Engine.Stops
2/6 Test: Engine.Stops
Output:
----------------------------------------------------------
[ RUN      ] Engine.Stops
[       OK ] Engine.Stops (1 ms)
<end of output>
Test Passed.
3/6 Testing: sim_run
3/6 Test: sim_run
Output:
----------------------------------------------------------
F.ss
SKIPPED [2] tests/sim/test_run.py:16: the emulator refuses IP_MULTICAST_IF (qemu-user 7.2), which UPnP discovery needs
1 failed, 1 passed, 2 skipped in 4.50s
<end of output>
Test Failed.
4/6 Testing: sim_window
4/6 Test: sim_window
Output:
----------------------------------------------------------
s.
SKIPPED [1] tests/sim/test_window.py:18: Xvfb, xwd and libXtst come with scripts/setup.sh
1 passed, 1 skipped in 1.00s
<end of output>
Test Passed.
5/6 Testing: buttons_qemu
5/6 Test: buttons_qemu
Output:
----------------------------------------------------------
SKIP: qemu-system-x86_64 is missing (scripts/setup.sh installs qemu-system-x86)
<end of output>
Test Passed.
6/6 Testing: soap_bench_runs
6/6 Test: soap_bench_runs
Output:
----------------------------------------------------------
device / bare: median 1.41x of 9 interleaved repetitions
<end of output>
Test time =   0.76 sec
----------------------------------------------------------
Test Pass Reason:
Required regular expression found. Regex=[median [0-9.]+x of [0-9]+ interleaved repetitions]
"""


def test_counts_and_reasons(tmp_path):
    log = tmp_path / "LastTest.log"
    log.write_text(LOG)
    result = subprocess.run(["bash", SUMMARY, "armhf", str(log)], capture_output=True, text=True,
                            timeout=30 * TIME_SCALE)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "armhf: 6 tests ran: 3 passed, 1 failed, 2 skipped; 3 pytest cases skipped inside them"
    assert sorted(lines[1:]) == [
        "armhf: skipped 1 times: Xvfb, xwd and libXtst come with scripts/setup.sh",
        "armhf: skipped 1 times: qemu-system-x86_64 is missing (scripts/setup.sh installs qemu-system-x86)",
        "armhf: skipped 3 times: the emulator refuses IP_MULTICAST_IF (qemu-user 7.2), which UPnP discovery needs",
    ]


def test_a_missing_log_is_said(tmp_path):
    result = subprocess.run(["bash", SUMMARY, "armhf", str(tmp_path / "none.log")], capture_output=True, text=True,
                            timeout=30 * TIME_SCALE)
    assert result.returncode == 1
    assert "no test log at" in result.stderr

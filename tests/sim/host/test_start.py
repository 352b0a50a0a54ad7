"""A start that fails: the launcher starts the application again and again,
and the run stops at once with the line that says why its first run ended,
not a minute of restarts and the last lines of the log."""
import os

import pytest

from conftest import edited_checkout, needs_namespaces, read_text, summary
from patience import TIME_SCALE

pytestmark = [needs_namespaces, pytest.mark.timeout(600)]

MAIN = "sim/host/python_main.py"


@pytest.mark.parametrize("edit,says", [
    (("sim/host/lua/preamp.lua", "local WIDTH, HEIGHT = 480, 272\n", "local = 1\n"),
     ["Error running lua script: lua/preamp.lua:13: '<name>' expected near '='"]),
    ((MAIN, '    say("Lua thread started on lua/preamp.lua")\n',
      '    raise RuntimeError("no main today")\n'),
     ["Traceback (most recent call last):", 'raise RuntimeError("no main today")', "RuntimeError: no main today"]),
    ((MAIN, "    corvina.CreateSubsystems()\n", "    os.kill(os.getpid(), 11)\n"),
     ["Got Signal #11(SIGSEGV)"]),
], ids=["lua_syntax_error", "python_exception_in_main", "fatal_signal"])
def test_a_start_that_fails_again_and_again_stops_the_run_with_its_cause(host_sim, unit_tmp, edit, says):
    # The start limit is out of reach: only the crash loop ends the run.
    sim = host_sim("--headless", script=edited_checkout(unit_tmp, [edit]), env={"HOST_SIM_START_LIMIT": "600"})
    lines = sim.finish(status=1, timeout=540 * TIME_SCALE)
    head = "host-sim: the application ended 3 times in a row as it started; what ended it first (all in " \
           "%s/console.log):" % sim.root
    assert head in lines, "\n".join(lines)
    cause = []
    for line in lines[lines.index(head) + 1:]:
        if not line.startswith("  | "):
            break
        cause.append(line[4:])
    for text in says:
        assert any(text in line for line in cause), (text, cause)
    # At once: the launcher had started it no more than once after the third end.
    log = read_text(sim.root + "/console.log")
    assert log.count("Starting a new launcher iteration") <= 4, log.count("Starting a new launcher iteration")
    folder = sim.root + "/writeable/crashes"
    assert summary(lines)["Saved crash logs"].startswith("%d in %s" % (len(os.listdir(folder)), folder))
    assert lines[-1] == "Unit root kept, the run having failed: " + sim.root

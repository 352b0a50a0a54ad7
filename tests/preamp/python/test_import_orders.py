"""The application may import libvantor before libcorvina or after it: errors
of the library reach Python as exceptions in both orders, and the process
goes on."""
import pytest

from conftest import check

ORDERS = {"vantor_first": "import libvantor\nimport libcorvina as c\n",
          "corvina_first": "import libcorvina as c\nimport libvantor\n"}


@pytest.mark.parametrize("order", sorted(ORDERS))
def test_library_errors_reach_python_as_exceptions(unit, order):
    result = check(unit.run(ORDERS[order] + """
import os

def raised(call):
    try:
        call()
    except Exception as e:
        return type(e).__name__
    return "nothing"

outcome = [
    raised(c.GetPreampSettingLock),                                   # before CreateSubsystems
    raised(lambda: c.SimpleConfig("x.txt", "").Get("\\ud800", "d")),  # a lone surrogate
    raised(lambda: c.ReleaseConfigLock(c.GetSimpleConfig())),          # a lock not held
]
c.CreateSubsystems()
s = c.GetPreampSetting()
outcome.append(raised(lambda: s.SetInputDevice(2**70, "x", 0, 0, False, False, False)))
outcome.append(raised(lambda: s.SetBalance(-2**63 - 1)))
# One write: the library's threads log to the same stdout.
os.write(1, ("RESULT " + " ".join(outcome) + "\\n").encode())
c.CleanupSubsystems()
"""))
    assert "RESULT RuntimeError UnicodeEncodeError RuntimeError OverflowError OverflowError" in result.stdout, \
        result.stdout + result.stderr

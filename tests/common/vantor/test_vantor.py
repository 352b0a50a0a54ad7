"""The libvantor Python module: one process-wide logger behind every call."""
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def run(code, cwd, extra_path=()):
    """Runs a scenario in its own interpreter, so each one gets a fresh logger."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(list(extra_path) + [env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, timeout=30)


def test_import_creates_nothing(tmp_path):
    r = run("""
        import libvantor
        assert sorted(n for n in dir(libvantor) if not n.startswith("_")) == ["LogLevel", "Logger", "Message"]
        libvantor.Logger()
        libvantor.Logger().setMaxLogFileCount(3)
        """, tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    assert list(tmp_path.iterdir()) == []


def test_log_levels_stand_in_the_class_only():
    import libvantor
    L = libvantor.LogLevel
    assert [(int(L.QX_LOG_DEBUG), int(L.QX_LOG_INFO), int(L.QX_LOG_WARN), int(L.QX_LOG_ERR),
             int(L.QX_LOG_FATAL))] == [(0, 1, 2, 3, 4)]
    assert sorted(L.values) == [0, 1, 2, 3, 4]
    assert not hasattr(libvantor, "QX_LOG_WARN")

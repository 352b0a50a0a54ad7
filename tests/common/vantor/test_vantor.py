"""The libvantor Python module: one process-wide logger behind every call."""
import os
import subprocess
import sys
import textwrap

import pytest

from patience import TIME_SCALE

PEER_DIR = os.path.join(os.environ.get("QUELLON_BINARY_DIR", ""), "tests", "common", "vantor")
HEADER = "Amplifier, version 0.81\n"

SETUP = """
import libvantor as v
L = v.LogLevel
lg = v.Logger()
lg.setup("amp", 400000, L.QX_LOG_DEBUG, L.QX_LOG_DEBUG, "logs", "Amplifier, version 0.81\\n")
"""


def run(code, cwd, extra_path=()):
    """Runs a scenario in its own interpreter, so each one gets a fresh logger."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(list(extra_path) + [env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30 * TIME_SCALE)


def scenario(tmp_path, body, extra_path=()):
    """Sets the logger up as the application does, then runs `body`."""
    r = run(SETUP + textwrap.dedent(body), tmp_path, extra_path)
    assert r.returncode == 0, r.stderr.decode()
    return r


def strip_stamp(line):
    """What follows the time stamp of a file line."""
    assert line[4] == "-" and line[10] == "T", line
    rest = line[19:]
    return rest[7:] if rest.startswith(".") else rest


def log_lines(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    assert text.startswith(HEADER), text
    return [strip_stamp(line) for line in text[len(HEADER):].splitlines()]


def test_import_creates_nothing(tmp_path):
    r = run(textwrap.dedent("""
        import libvantor
        assert sorted(n for n in dir(libvantor) if not n.startswith("_")) == ["LogLevel", "Logger", "Message"]
        libvantor.Logger()
        libvantor.Logger().setMaxLogFileCount(3)
        """), tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout == b""
    assert list(tmp_path.iterdir()) == []


def test_log_levels_stand_in_the_class_only():
    import libvantor
    L = libvantor.LogLevel
    assert [int(L.QX_LOG_DEBUG), int(L.QX_LOG_INFO), int(L.QX_LOG_WARN), int(L.QX_LOG_ERR),
            int(L.QX_LOG_FATAL)] == [0, 1, 2, 3, 4]
    assert sorted(L.values) == [0, 1, 2, 3, 4]
    assert not hasattr(libvantor, "QX_LOG_WARN")


def test_setup_then_log_reaches_console_file_and_queue(tmp_path):
    r = scenario(tmp_path, """
        assert lg.messageQueueEmpty() and lg.messageQueueSize == 0
        lg.log("a/b/c.py", "fn", L.QX_LOG_WARN, "hello", 12)
        lg.log("top.py", "dbg", L.QX_LOG_DEBUG, "quiet one", 3)
        assert not lg.messageQueueEmpty() and lg.messageQueueSize == 1
        m = lg.getMessage()
        assert (m.message, m.priority) == ("hello", L.QX_LOG_WARN), (m.message, m.priority)
        assert type(m.priority) is L
        assert lg.messageQueueEmpty()
        """)
    assert r.stdout == b"\x1b[0mhello\x1b[0m\n\x1b[0mquiet one\x1b[0m\n"
    assert log_lines(tmp_path / "logs" / "amp.log") == [":WARN:c.py[12]:fn():hello",
                                                        ":DEBUG:top.py[3]:dbg():quiet one"]


def test_instances_share_the_one_logger(tmp_path):
    scenario(tmp_path, """
        v.Logger().log("x.py", "f", L.QX_LOG_ERR, "one", 1)
        assert v.Logger().messageQueueSize == 1
        assert v.Logger().getMessage().message == "one"
        """)


def test_empty_queue_raises_and_stays_usable(tmp_path):
    scenario(tmp_path, """
        try:
            lg.getMessage()
            raise SystemExit("no error on an empty queue")
        except IndexError:
            pass
        assert lg.messageQueueSize == 0 and lg.messageQueueEmpty()
        lg.log("x.py", "f", L.QX_LOG_FATAL, "after", 1)
        m = lg.getMessage()
        assert (m.message, int(m.priority)) == ("after", 4)
        """)


def test_queue_keeps_the_newest_hundred(tmp_path):
    scenario(tmp_path, """
        for i in range(1, 151):
            lg.log("x.py", "f", L.QX_LOG_WARN, "w%d" % i, i)
        assert lg.messageQueueSize == 100
        assert lg.getMessage().message == "w51"
        assert lg.messageQueueSize == 99
        """)


def test_setup_after_logging_is_refused_and_queued(tmp_path):
    scenario(tmp_path, """
        lg.log("x.py", "f", L.QX_LOG_INFO, "first", 1)
        lg.setup("other", 5000, L.QX_LOG_FATAL, L.QX_LOG_FATAL, "elsewhere", "H")
        m = lg.getMessage()
        assert m.message == "Attempt to call Logger::setup after initialization ignored.", m.message
        assert m.priority == L.QX_LOG_WARN
        """)
    assert not (tmp_path / "elsewhere").exists()
    lines = log_lines(tmp_path / "logs" / "amp.log")
    assert lines[0] == ":INFO:x.py[1]:f():first"
    assert lines[1].startswith(":WARN:log.cpp[")
    assert lines[1].endswith("]:setup():Attempt to call Logger::setup after initialization ignored.")


def test_errors_become_python_exceptions(tmp_path):
    scenario(tmp_path, """
        for call in (lambda: lg.log("x.py", "f", 2, "int level", 1),
                     lambda: lg.setup("amp", 1000, 0, L.QX_LOG_DEBUG, "logs", ""),
                     lambda: lg.log("x.py", "f", L.QX_LOG_WARN, "no line")):
            try:
                call()
                raise SystemExit("accepted a wrong argument")
            except TypeError:
                pass
        try:
            lg.setMaxLogFileCount(-1)
            raise SystemExit("accepted a negative count")
        except RuntimeError as e:
            assert str(e) == "QX::Logger: Invalid maxLogCount value: -1", str(e)
        """)
    assert not (tmp_path / "logs").exists()  # nothing reached the logger


def test_refused_size_is_a_warning_not_an_error(tmp_path):
    r = run(textwrap.dedent("""
        import libvantor as v
        lg = v.Logger()
        lg.setup("amp", 999, v.LogLevel.QX_LOG_FATAL, v.LogLevel.QX_LOG_DEBUG, "logs", "")
        m = lg.getMessage()
        assert m.message == ("Warning: Max file size of 999 is disallowed. "
                             "Must be in range 1E3 <= size <= 1E9. Defaulting to 1000000."), m.message
        """), tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    assert (tmp_path / "logs" / "amp.log").exists()


def test_text_that_is_not_utf8_reaches_python_replaced(tmp_path):
    scenario(tmp_path, """
        lg.log("x.py", "f", L.QX_LOG_WARN, b"bad \\xff\\xfe end", 1)
        lg.log("x.py", "f", L.QX_LOG_WARN, "fine \\u00e9", 2)
        m = lg.getMessage()
        assert m.message == "bad \\ufffd\\ufffd end", repr(m.message)
        assert lg.getMessage().message == "fine \\u00e9"
        assert lg.messageQueueEmpty()
        """)


def test_message_class():
    import libvantor as v
    m = v.Message()
    assert (m.message, int(m.priority)) == ("", 0)
    with pytest.raises(AttributeError):
        m.message = "x"
    with pytest.raises(AttributeError):
        v.Logger().messageQueueSize = 3


def test_second_module_linking_libvantor_shares_the_logger(tmp_path):
    scenario(tmp_path, """
        import vantorpeer
        vantorpeer.warn("from native code")
        vantorpeer.warn(b"native \\x80")
        assert lg.messageQueueSize == 2
        m = lg.getMessage()
        assert (m.message, m.priority) == ("from native code", L.QX_LOG_WARN)
        assert lg.getMessage().message == "native \\ufffd"
        """, extra_path=[PEER_DIR])
    lines = log_lines(tmp_path / "logs" / "amp.log")
    assert lines[0].startswith(":WARN:vantorpeer.cpp[")
    assert lines[0].endswith("]:Warn():from native code")

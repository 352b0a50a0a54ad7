"""A child process's output lines as the Python tests of any folder wait for
them (tests/conftest.py puts this folder on the path)."""
import re
import threading
import time

import pytest


class OutputLines:
    """The lines of a child's output pipe (opened as text), read as they come
    by a thread of their own: the child never blocks on a full pipe, and no
    line is missed, as a select() on the pipe misses those that an earlier
    read took into the file's buffer already. `name` says whose they are in a
    failure."""

    def __init__(self, stream, name):
        self.name = name
        self.lines = []  # every line read so far, without its line end
        self._ended = False
        self._changed = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def _last_lines(self):
        return "\n".join(self.lines[-30:])

    def wait_for(self, pattern, timeout):
        """The match of the first line, read before or coming, that matches
        `pattern`; the test fails when none has come within `timeout` seconds
        or the output ends without one."""
        regex = re.compile(pattern)
        end = time.monotonic() + timeout
        checked = 0
        with self._changed:
            while True:
                for line in self.lines[checked:]:
                    match = regex.search(line)
                    if match:
                        return match
                checked = len(self.lines)
                if self._ended:
                    pytest.fail("%s ended without a line matching %r; last lines:\n%s"
                                % (self.name, pattern, self._last_lines()))
                left = end - time.monotonic()
                if left <= 0:
                    pytest.fail("no line of %s matching %r within %s s; last lines:\n%s"
                                % (self.name, pattern, timeout, self._last_lines()))
                self._changed.wait(left)

    def wait_for_end(self, timeout):
        """Every line, once the output has ended; the test fails when it has
        not within `timeout` seconds."""
        with self._changed:
            if not self._changed.wait_for(lambda: self._ended, timeout):
                pytest.fail("the output of %s did not end within %s s; last lines:\n%s"
                            % (self.name, timeout, self._last_lines()))
            return self.lines

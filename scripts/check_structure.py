#!/usr/bin/python3
"""Checks what the tree's page of house rules promises about its files (run by CTest as `structure`).

Fails when
- a source file is longer than 700 lines, unless it is a generated table or a binding list (LONG_FILES),
- a firmware file starts a thread and docs/HACKING.md's thread tables do not name it.

Usage: check_structure.py [top of the tree]
"""

import os
import re
import sys

MAX_LINES = 700
# Generated tables and binding lists: long because they list, not because they do.
LONG_FILES = {
    "preamp/display/colourtable.cpp",  # generated colour names
    "preamp/ysdl/ysdl.cpp",            # the SDL binding's function and constant lists
}

SCANNED = ["common", "preamp", "amplifier", "quellon-net-common", "sim", "tests", "bench"]
FIRMWARE = ("common/", "preamp/", "amplifier/", "quellon-net-common/")
SOURCE = (".h", ".hpp", ".cpp", ".cc", ".c")
# The thread base itself starts the threads of its subclasses.
THREAD_BASE = "common/thread.h"
THREAD_START = re.compile(r"\bstd::thread\s*\(|\bboost::thread\s*\(|=\s*std::thread\s*\(|\bpthread_create\s*\("
                          r"|\bStartRunning\s*\(\s*\)")


def sources(top):
    for folder in SCANNED:
        for root, dirs, files in os.walk(os.path.join(top, folder)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE):
                    yield os.path.relpath(os.path.join(root, name), top)


def section(text, title):
    match = re.search(r"^## " + re.escape(title) + r"\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    return match.group(1) if match else ""


def check(top):
    problems = []
    with open(os.path.join(top, "docs", "HACKING.md"), encoding="utf-8") as f:
        threads = section(f.read(), "Threads")
    for path in sources(top):
        with open(os.path.join(top, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        lines = text.count("\n")
        if lines > MAX_LINES and path not in LONG_FILES:
            problems.append(f"{path}: {lines} lines (at most {MAX_LINES}): split it along its concerns")
        if path.startswith(FIRMWARE) and path != THREAD_BASE and THREAD_START.search(text):
            if path not in threads and os.path.basename(path) not in threads:
                problems.append(f"{path}: starts a thread that the thread tables of docs/HACKING.md do not name")
    return problems


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = check(top)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} structure problem(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Checks what the tree's page of house rules promises about its files (run by CTest as `structure`).

Fails when
- a source file is longer than 700 lines, unless it is a generated table or a binding list (LONG_FILES),
- a firmware file starts more threads than the rows of docs/HACKING.md's thread tables that name it
  (a row "(×2)" counts twice; "same file" names the file of the row above),
- a firmware file holds a std::thread or std::jthread or calls std::async: their threads get the C
  library's default stack and no signal stack, so every firmware thread starts through
  common/thread.h,
- a file logs under another file's name written out: such a name is declared once in
  common/logger/logsources.h, used by every file that logs under it (so that grep finds
  them all) and listed in docs/HACKING.md's alias table.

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

SCANNED = ["common", "preamp", "amplifier", "quellon-net-common", "sim", "tests", "bench", "drivers"]
FIRMWARE = ("common/", "preamp/", "amplifier/", "quellon-net-common/")
# The kernel module's C code and its test bed follow kbuild's conventions for the rest, but are held
# to the same length.
SOURCE = (".h", ".hpp", ".cpp", ".cc", ".c")
# The thread base itself starts the threads of its subclasses.
THREAD_BASE = "common/thread.h"
# A thread start: Common::StartThread, a std::thread, std::jthread or boost::thread made (as a
# temporary, a named variable or through new/make_unique), std::async, pthread_create, or the thread
# base's StartRunning().
THREAD_START = re.compile(r"\bStartThread\s*\(|\b(?:std::j?thread|boost::thread)\s*(?:>\s*)?[({]"
                          r"|\b(?:std::j?thread|boost::thread)\s+\w+\s*[({]"
                          r"|\bstd::async\s*\(|\bpthread_create\s*\(|\bStartRunning\s*\(\s*\)")
# A standard thread of any kind (a member or variable of the type, a temporary, std::async), but not
# std::thread::id.
STANDARD_THREAD = re.compile(r"\bstd::j?thread\b(?!\s*::)|\bstd::async\b")
COMMENT_OR_TEXT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', re.S)
ROW_COUNT = re.compile(r"\(×(\d+)\)")
NAMED = re.compile(r"`([^`]+)`")


def sources(top):
    for folder in SCANNED:
        for root, dirs, files in os.walk(os.path.join(top, folder)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE):
                    yield os.path.relpath(os.path.join(root, name), top)


SOURCES_HEADER = "common/logger/logsources.h"
SHARED_NAME = re.compile(r'inline constexpr char (k\w+)\[\] = "([^"]+)";')
LOG_SOURCE = re.compile(r'\bQLOG_SOURCE\(\s*(?:"([^"]*)"|qx::logger::sources::(k\w+))\s*\)')
HEADER_STREAM = re.compile(r'\bQLOG_STREAM\(\s*"([^"]*)"')


def check_log_sources(top, texts, hacking):
    problems = []
    header = os.path.join(top, SOURCES_HEADER)
    shared = {}
    if os.path.exists(header):
        with open(header, encoding="utf-8") as f:
            shared = dict(SHARED_NAME.findall(f.read()))
    users = {name: [] for name in shared}
    for path, text in texts.items():
        own = os.path.basename(path)
        text = re.sub(r"//[^\n]*", "", text)
        for literal in HEADER_STREAM.findall(text) if path.endswith((".h", ".hpp")) else []:
            if literal != own:
                problems.append(f"{path}: logs as \"{literal}\"; a header logs under its own name")
        for literal, constant in LOG_SOURCE.findall(text):
            if constant:
                if constant not in shared:
                    problems.append(f"{path}: {constant} is not declared in {SOURCES_HEADER}")
                else:
                    users[constant].append(path)
            elif literal != own:
                known = [name for name, value in shared.items() if value == literal]
                hint = f"qx::logger::sources::{known[0]}" if known else f"a name declared in {SOURCES_HEADER}"
                problems.append(f"{path}: logs as \"{literal}\", another file's name; use {hint}")
            elif literal in shared.values():
                problems.append(f"{path}: writes out the shared name \"{literal}\"; use its constant")
    alias_table = section(hacking, "Log lines and their source name")
    for name, value in shared.items():
        if not users[name] or users[name] == [path for path in users[name] if os.path.basename(path) == value]:
            problems.append(f"{SOURCES_HEADER}: {name} (\"{value}\") is no other file's name; "
                            "a file that logs under its own name alone writes it out")
        if f"`{value}`" not in alias_table:
            problems.append(f"docs/HACKING.md: the alias table does not list \"{value}\"")
    return problems


def section(text, title):
    match = re.search(r"^## " + re.escape(title) + r"\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    return match.group(1) if match else ""


def thread_starts(text):
    return len(THREAD_START.findall(COMMENT_OR_TEXT.sub("", text)))


def thread_rows(threads, paths):
    """How many threads the tables' rows give each file: a row names a file by its path or its
    name in backquotes, "same file" repeats the row above's, and "(×N)" counts N threads."""
    by_name = {}
    for path in paths:
        by_name.setdefault(path, set()).add(path)
        by_name.setdefault(os.path.basename(path), set()).add(path)
    rows, above = {}, set()
    for line in threads.splitlines():
        if not line.startswith("|") or line.startswith("|---"):
            continue
        named = set()
        for word in NAMED.findall(line):
            named |= by_name.get(word, set())
        if "same file" in line:
            named |= above
        if not named:
            continue
        count = ROW_COUNT.search(line)
        for path in named:
            rows[path] = rows.get(path, 0) + (int(count.group(1)) if count else 1)
        above = named
    return rows


def check(top):
    problems = []
    with open(os.path.join(top, "docs", "HACKING.md"), encoding="utf-8") as f:
        hacking = f.read()
    texts = {}
    for path in sources(top):
        with open(os.path.join(top, path), encoding="utf-8", errors="replace") as f:
            text = texts[path] = f.read()
        lines = text.count("\n")
        if lines > MAX_LINES and path not in LONG_FILES:
            problems.append(f"{path}: {lines} lines (at most {MAX_LINES}): split it along its concerns")
    rows = thread_rows(section(hacking, "Threads"), texts)
    for path, text in texts.items():
        if not path.startswith(FIRMWARE) or path == THREAD_BASE:
            continue
        if STANDARD_THREAD.search(COMMENT_OR_TEXT.sub("", text)):
            problems.append(f"{path}: holds a standard thread; a firmware thread starts through {THREAD_BASE} "
                            "(Common::StartThread), which gives it its stack size and a signal stack")
        starts = thread_starts(text)
        if starts > rows.get(path, 0):
            problems.append(f"{path}: starts {starts} thread(s), but the thread tables of docs/HACKING.md "
                            f"name {rows.get(path, 0)}")
    return problems + check_log_sources(top, texts, hacking)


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

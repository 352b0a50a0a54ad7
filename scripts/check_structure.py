#!/usr/bin/python3
"""Checks what the tree's page of house rules promises about its files (run by CTest as `structure`).

Fails when
- a source file is longer than 700 lines, unless it is a generated table or a binding list (LONG_FILES)
  or a test (under tests/: a test file splits where its subjects part, never to meet a count),
- a firmware file starts more threads than the rows of docs/HACKING.md's thread tables that name it
  (a row "(×2)" counts twice; "same file" names the file of the row above),
- a file logs under another file's name written out: such a name is declared once in
  common/logger/logsources.h, used by every file that logs under it (so that grep finds
  them all) and listed in docs/HACKING.md's alias table.

Usage: check_structure.py [top of the tree]
"""

import argparse
import os
import re
import sys

MAX_LINES = 700
# Generated tables and binding lists: long because they list, not because they do.
LONG_FILES = {
    "preamp/display/colourtable.cpp",  # generated colour names
    "preamp/ysdl/ysdl.cpp",            # the SDL binding's function and constant lists
}

# Not held to the length: a count on tests invites squeezing them.
TESTS = "tests/"
SCANNED = ["common", "preamp", "amplifier", "quellon-net-common", "sim", "tests", "bench", "drivers"]
FIRMWARE = ("common/", "preamp/", "amplifier/", "quellon-net-common/")
# The kernel module's C code and its test bed follow kbuild's conventions for the rest, but are held
# to the same length.
SOURCE = (".h", ".hpp", ".cpp", ".cc", ".c")
# The thread base itself starts the threads of its subclasses.
THREAD_BASE = "common/thread.h"
# The thread types whose construction with a body starts a thread; an alias of one ("using T =
# std::thread;", "typedef boost::thread T;") in a file or the tree's headers it includes is one too.
THREAD_TYPES = [r"std::j?thread", r"boost::thread"]
ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*({types})\s*;|\btypedef\s+({types})\s+(\w+)\s*;")
# Starts that name no thread type: Common::StartThread, the thread base's StartRunning(), std::async,
# pthread_create, GLib's g_thread_new and g_thread_try_new, boost::thread_group::create_thread.
CALL_START = re.compile(r"\b(StartThread|std::async|pthread_create|g_thread_new|g_thread_try_new"
                        r"|create_thread)\s*\(|\b(StartRunning)\s*\(\s*\)")
# Starts through common/thread.h, whose stacks are sized: StartThread with a stack of Common::stack,
# and the thread base (its constructor takes the stack).
SIZED_START_THREAD = re.compile(r"\s*(?:Common::)?stack::k\w+\s*,")
# A boost::thread given the attributes of a stack from Common::stack (the watchdog timer's, for its
# interruption points) is sized as StartThread's are.
SIZED_ATTRIBUTES = re.compile(r"\b(\w+)\s*\.\s*set_stack_size\s*\(\s*(?:Common::)?stack::k\w+\s*\)")
TREE_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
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


def included(path, texts):
    """The file and the tree's headers it includes, directly or through others."""
    found, pending = set(), [path]
    while pending:
        name = pending.pop()
        if name in texts and name not in found:
            found.add(name)
            pending.extend(TREE_INCLUDE.findall(texts[name]))
    return found


def thread_type(code):
    """A pattern of the thread types, with the aliases that `code` declares of them."""
    types = list(THREAD_TYPES)
    while True:
        alternatives = "|".join(types)
        alias = re.compile(rf"\busing\s+(\w+)\s*=\s*(?:{alternatives})\s*;"
                           rf"|\btypedef\s+(?:{alternatives})\s+(\w+)\s*;")
        found = {a or b for a, b in alias.findall(code)} - set(types)
        if not found:
            # std::thread::id and the like are no threads.
            return rf"\b(?:{alternatives})\b(?!\s*::)"
        types += sorted(found)


def thread_starts(path, texts):
    """The threads a file starts: for each, how it is written and whether it goes through
    common/thread.h with a stack of Common::stack."""
    code = COMMENT_OR_TEXT.sub("", texts[path])
    seen = "\n".join(COMMENT_OR_TEXT.sub("", texts[name]) for name in sorted(included(path, texts)))
    kind = thread_type(seen)
    body = r"\s*[({]\s*(?=[^\s)}])"  # a construction with arguments: a default-made thread runs nothing
    sized_attributes = set(SIZED_ATTRIBUTES.findall(code))
    starts = []
    # A temporary (also through new or make_unique) or a named variable.
    for match in re.finditer(rf"(?P<form>{kind})\s*(?:>\s*)?(?={body})|(?P<named>{kind})\s+\w+(?={body})", code):
        form = match.group("form") or match.group("named")
        after = code[match.end():]
        first = re.match(r"\s*[({]\s*(\w+)\s*,", after)
        sized = form == "boost::thread" and first is not None and first.group(1) in sized_attributes
        starts.append((re.sub(r"\s+", " ", match.group(0)).strip(), sized))
    # Threads held in members and containers, started where they are initialised or filled.
    held = set(re.findall(rf"{kind}\s+(\w+)\s*[;={{(\[,]", seen))
    pooled = set(re.findall(rf"\b(?:std::)?(?:vector|list|deque|array|forward_list)\s*<\s*{kind}[^;>]*>\s*(\w+)",
                            seen))
    if held:
        names = "|".join(sorted(held))
        for match in re.finditer(rf"(?:(?<!:):|,)\s*({names})(?={body})", code):
            starts.append((f"{match.group(1)}(...) initialised", False))
    if pooled:
        names = "|".join(sorted(pooled))
        for match in re.finditer(rf"\b({names})\s*(?:\.|->)\s*(emplace(?:_back|_front)?)\s*\(\s*(?=[^\s)])",
                                 code):
            starts.append((f"{match.group(1)}.{match.group(2)}", False))
    for match in CALL_START.finditer(code):
        call = match.group(1) or match.group(2)
        sized = call == "StartRunning" or (call == "StartThread" and
                                           SIZED_START_THREAD.match(code, match.end()) is not None)
        starts.append((call, sized))
    return starts


def thread_rows(threads, paths):
    """The rows of the thread tables: the thread's name, the files the row names (by path or name
    in backquotes; "same file" repeats the row above's) and the threads it counts ("(×N)": N; a row
    that starts no thread of its own says "(×0)")."""
    by_name = {}
    for path in paths:
        by_name.setdefault(path, set()).add(path)
        by_name.setdefault(os.path.basename(path), set()).add(path)
    rows, above, previous = [], set(), ""
    for line in threads.splitlines():
        header, previous = previous, line
        if not line.startswith("|") or line.startswith("|---") or not header.startswith("|"):
            continue  # not a table row, or a table's head
        named = set()
        for word in NAMED.findall(line):
            named |= by_name.get(word, set())
        if "same file" in line:
            named |= above
        count = ROW_COUNT.search(line)
        rows.append((line.split("|")[1].strip(), named, int(count.group(1)) if count else 1))
        above = named
    return rows


def rows_without_start(rows, starts):
    """The rows left without a start of their own when each start serves one row that names its
    file (a matching: a row's thread may be started in any file it names)."""
    holders = {}  # file: the rows its starts serve

    def place(row, tried):
        for path in sorted(rows[row][1]):
            if path in tried:
                continue
            tried.add(path)
            served = holders.setdefault(path, [])
            if len(served) < starts.get(path, 0):
                served.append(row)
                return True
            for i, other in enumerate(served):
                if place(other, tried):
                    served[i] = row
                    return True
        return False

    return [row for row in range(len(rows)) for _ in range(rows[row][2]) if not place(row, set())]


def check(top):
    problems = []
    with open(os.path.join(top, "docs", "HACKING.md"), encoding="utf-8") as f:
        hacking = f.read()
    texts = {}
    for path in sources(top):
        with open(os.path.join(top, path), encoding="utf-8", errors="replace") as f:
            text = texts[path] = f.read()
        lines = text.count("\n")
        if lines > MAX_LINES and path not in LONG_FILES and not path.startswith(TESTS):
            problems.append(f"{path}: {lines} lines (at most {MAX_LINES}): split it along its concerns")
    rows = thread_rows(section(hacking, "Threads"), texts)
    given, starts = {}, {}
    for _, named, count in rows:
        for path in named:
            given[path] = given.get(path, 0) + count
    for path in texts:
        if not path.startswith(FIRMWARE) or path == THREAD_BASE:
            continue
        found = thread_starts(path, texts)
        starts[path] = len(found)
        if len(found) > given.get(path, 0):
            problems.append(f"{path}: starts {len(found)} thread(s), but the thread tables of docs/HACKING.md "
                            f"name {given.get(path, 0)}")
        for form, sized in found:
            if not sized:
                problems.append(f"{path}: starts a thread outside common/thread.h ({form}): use Common::StartThread "
                                "or the thread base, with a stack of Common::stack")
    for name, named, _ in rows:
        if not named:
            problems.append(f"docs/HACKING.md: the thread tables' row \"{name}\" names no file of the tree")
    for row in sorted(set(rows_without_start(rows, starts))):
        name, named, _ = rows[row]
        if named:
            problems.append(f"docs/HACKING.md: the thread tables' row \"{name}\" has no start left in "
                            f"{', '.join(sorted(named))}: a thread that is no longer started?")
    return problems + check_log_sources(top, texts, hacking)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("top", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."),
                        help="the top of the tree (default: this script's tree)")
    top = os.path.abspath(parser.parse_args().top)
    problems = check(top)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} structure problem(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Checks the include structure of the tree (run by CTest as `layering`).

Fails when
- a quoted include is not written from the top of the tree ("preamp/control/pru.h"),
- a file includes a file of a higher layer (LAYERS, lowest first),
- common/ includes preamp/, or the firmware includes tests/, sim/ or bench/,
- modules include each other in a cycle (a module is a .h and its .cpp),
- a source file lies in no layer: a new folder is added to LAYERS first.

Usage: check_layering.py [top of the tree]
"""

import os
import re
import sys

# (layer, path prefixes); a file belongs to the layer of its longest prefix.
# A file may include its own layer and the layers listed before it (lower ones).
LAYERS = [
    # The kernel module's C code: kbuild's include conventions, none of ours.
    ("driver", ["drivers/"]),
    ("logger", ["common/logger/", "common/vantor/"]),
    ("platform", ["common/unitpath.", "common/spiport.", "common/toolrunner.", "common/textsplit.",
                  "common/updatepackage.", "common/netinterface."]),
    ("portwick", ["amplifier/"]),
    ("core", ["common/", "preamp/core/"]),
    ("commands", ["preamp/commands/"]),
    ("control", ["preamp/control/"]),
    ("update", ["preamp/update/"]),
    # The display stack draws; the Lua layer above it binds it for the script.
    ("display", ["preamp/display/"]),
    ("lua", ["preamp/lua/", "preamp/ysdl/"]),
    ("net", ["quellon-net-common/"]),
    ("upnp", ["preamp/upnp/"]),
    ("application", ["preamp/python/"]),
    ("launcher", ["common/launcher/"]),
    # Not part of a deliverable: simulated chips, then tests and benchmarks.
    ("sim", ["sim/"]),
    ("tests", ["tests/", "bench/"]),
]

# Folders whose files must never be included by these prefixes.
FORBIDDEN = [
    ("common/", "preamp/"),
    ("drivers/", "common/"),
    ("sim/", "common/"),
    ("sim/", "preamp/"),
] + [(firmware, other)
     for firmware in ("common/", "preamp/", "amplifier/", "quellon-net-common/")
     for other in ("tests/", "sim/", "bench/")]

SCANNED = ["drivers", "common", "preamp", "amplifier", "quellon-net-common", "sim", "tests", "bench"]
SOURCE = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path):
    best = None
    for rank, (name, prefixes) in enumerate(LAYERS):
        for prefix in prefixes:
            if path.startswith(prefix) and (best is None or len(prefix) > best[0]):
                best = (len(prefix), rank, name)
    return (best[1], best[2]) if best else None


def module_of(path):
    return os.path.splitext(path)[0]


def sources(top):
    for folder in SCANNED:
        for root, dirs, files in os.walk(os.path.join(top, folder)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE):
                    yield os.path.relpath(os.path.join(root, name), top)


def cycles(graph):
    """Strongly connected components with more than one module (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def check(top):
    problems = []
    graph = {}
    files = list(sources(top))
    for path in files:
        own = layer_of(path)
        if own is None:
            problems.append(f"{path}: in no layer; add its folder to LAYERS in {sys.argv[0]}")
            continue
        with open(os.path.join(top, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for included in INCLUDE.findall(text):
            if not os.path.isfile(os.path.join(top, included)):
                problems.append(f"{path}: \"{included}\" is not a path from the top of the tree")
                continue
            for prefix, banned in FORBIDDEN:
                if path.startswith(prefix) and included.startswith(banned):
                    problems.append(f"{path}: {prefix} must not include {banned} (\"{included}\")")
            theirs = layer_of(included)
            if theirs is None:
                problems.append(f"{path}: \"{included}\" is in no layer")
            elif theirs[0] > own[0]:
                problems.append(f"{path}: upward include of \"{included}\" ({own[1]} -> {theirs[1]})")
            if module_of(included) != module_of(path):
                graph.setdefault(module_of(path), set()).add(module_of(included))
    for component in cycles(graph):
        problems.append("include cycle between modules: " + " <-> ".join(component))
    return files, graph, problems


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    if not os.path.isdir(top):
        print(f"{top}: no such folder")
        return 2
    files, graph, problems = check(top)
    if not files:
        print(f"{top}: no sources to check (not the top of the tree?)")
        return 2
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} layering problem(s)")
        return 1
    print(f"{len(files)} files, {len(graph)} including modules: no upward include, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())

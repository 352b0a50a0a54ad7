#!/usr/bin/python3
"""Checks the include and link structure of the tree (run by CTest as `layering`).

Each library declares in LIBRARIES which libraries it may use: a graph, not one total order.
A library may use what it declares and, through them, what they declare.

Fails when
- a quoted include is not written from the top of the tree ("preamp/control/pru.h"), or a file of the
  tree is included with angle brackets (<preamp/control/pru.h>, checked as a quoted one),
- a file includes a file of a library that its own library may not use,
- common/ includes preamp/, or the firmware includes tests/, sim/ or bench/,
- modules include each other in a cycle (a module is a header and the .cpp files that define its
  members: a .cpp belongs to the included header that declares the classes whose members it
  defines most, else to the header of its own name; the parts of a module split along its
  concerns count as the module),
- a file outside a split module's folder includes one of its private parts,
- a library's target links a library that it may not use, or one that none of its files includes
  (a link wider than use),
- a source file lies in no library: a new folder is added to LIBRARIES first.

Usage: check_layering.py [top of the tree]
"""

import argparse
import os
import re
import sys

# library: (path prefixes, its CMake targets, the libraries it may use). A file belongs to the
# library of its longest prefix.
LIBRARIES = {
    # The kernel module's C code: kbuild's include conventions, none of ours.
    "driver": (["drivers/"], [], []),
    "logger": (["common/logger/", "common/vantor/"], ["vantor", "vantor_static", "quellon_logger"], []),
    # Seams that log nothing, so that every deliverable links them with its own logger.
    "platform": (["common/clock.", "common/unitpath.", "common/spiport.", "common/toolrunner.", "common/textsplit.",
                  "common/updatepackage.", "common/netinterface."], ["quellon_platform"], []),
    "portwick": (["amplifier/"], ["portwick_switchspi", "portwick"], ["platform"]),
    "core": (["common/", "preamp/core/"], ["quellon_core"], ["logger", "platform"]),
    # Dormant: built and tested, used by no running path.
    "commands": (["preamp/commands/"], ["quellon_commands"], ["core"]),
    "control": (["preamp/control/"], ["quellon_control"], ["core"]),
    "update": (["preamp/update/"], ["quellon_update"], ["control"]),
    # The display stack draws; the PRU shared RAM's mapping is the core's. Its (dormant) input
    # decoding names the command enumeration.
    "display": (["preamp/display/"], ["quellon_display"], ["core", "commands"]),
    # The Lua layer binds the display, the settings model and the commands for the script.
    "lua": (["preamp/lua/", "preamp/ysdl/"], ["quellon_lua"], ["display", "commands", "control"]),
    # The engine and this unit's device: no settings model, no script.
    "net": (["quellon-net-common/"], ["quellon_net"], ["core"]),
    "upnp": (["preamp/upnp/"], ["quellon_upnp"], ["net", "control"]),
    "application": (["preamp/python/"], ["corvina"], ["upnp", "lua", "update"]),
    # Builds two core sources against its own static logger.
    "launcher": (["common/launcher/"], ["launcher_relay", "launcher_parts", "launcher"], ["core"]),
    # Not part of a deliverable: simulated chips, then tests and benchmarks.
    "sim": (["sim/"], [], []),
    "tests": (["tests/", "bench/"], [], None),  # None: everything
}

# Folders whose files must never be included by these prefixes.
FORBIDDEN = [
    ("common/", "preamp/"),
    ("drivers/", "common/"),
    ("sim/", "common/"),
    ("sim/", "preamp/"),
    ("quellon-net-common/", "preamp/"),
] + [(firmware, other)
     for firmware in ("common/", "preamp/", "amplifier/", "quellon-net-common/")
     for other in ("tests/", "sim/", "bench/")]

SCANNED = ["drivers", "common", "preamp", "amplifier", "quellon-net-common", "sim", "tests", "bench"]
SOURCE = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# A file of the tree included with angle brackets compiles too (a library's include folder is the top
# of the tree): it is checked as a quoted one.
ANGLE_INCLUDE = re.compile(r"^\s*#\s*include\s+<([^>]+)>", re.M)
LINK = re.compile(r"\btarget_link_libraries\s*\(\s*([A-Za-z0-9_.+-]+)([^)]*)\)", re.S)
NAME = re.compile(r"[A-Za-z0-9_]+")


def library_of(path, libraries=LIBRARIES):
    best = None
    for name, (prefixes, _, _) in libraries.items():
        for prefix in prefixes:
            if path.startswith(prefix) and (best is None or len(prefix) > best[0]):
                best = (len(prefix), name)
    return best[1] if best else None


def usable(libraries=LIBRARIES):
    """For each library, the libraries it may use: its own and the closure of its declarations."""
    allowed = {}

    def closure(name, seen):
        if name in allowed:
            return allowed[name]
        if name in seen:
            raise SystemExit(f"LIBRARIES declares a cycle through {name}")
        declared = libraries[name][2]
        result = {name}
        if declared is None:
            result = set(libraries)
        else:
            for used in declared:
                result |= closure(used, seen | {name})
        allowed[name] = result
        return result

    for name in libraries:
        closure(name, set())
    return allowed


# A module split into parts along its concerns: the parts' headers are private to it (only files of
# the module's folder include them), and the parts count as the module.
PRIVATE_PARTS = {
    "common/logger/log": ["common/logger/logstate", "common/logger/logformat", "common/logger/logfiles",
                          "common/logger/logoutput"],
    "quellon-net-common/engine/serverguard": ["quellon-net-common/engine/serversubscriptions",
                                              "quellon-net-common/engine/heldcancellations"],
}
PART_OF = {part: module for module, parts in PRIVATE_PARTS.items() for part in parts}


def module_of(path):
    module = os.path.splitext(path)[0]
    return PART_OF.get(module, module)


# A member defined at the top level (the tree does not indent namespaces): "Type Class::member(".
MEMBER_DEFINITION = re.compile(r"^(?!\s)(?:[\w:<>,*&~ ]*?[\s*&])?(\w+)::~?\w+\s*\(", re.M)
CLASS_DECLARATION = re.compile(r"^\s*(?:class|struct)\s+(?:\w+\s+)*?(\w+)\s*(?:final\s*)?(?::[^;{]*)?\{", re.M)


def defining_module(path, text, included, top):
    """The module a .cpp belongs to: the included header that declares the classes whose members
    it defines most; a .cpp that defines no member of an included class is a module of its own
    name (with its header, if any)."""
    defined = {}
    for name in MEMBER_DEFINITION.findall(text):
        defined[name] = defined.get(name, 0) + 1
    best, most = module_of(path), 0
    for header in included:
        if not header.endswith((".h", ".hpp")):
            continue
        with open(os.path.join(top, header), encoding="utf-8", errors="replace") as f:
            declared = set(CLASS_DECLARATION.findall(f.read()))
        count = sum(n for name, n in defined.items() if name in declared)
        if count > most or (count == most and count and module_of(header) == module_of(path)):
            best, most = module_of(header), count
    return best


def walk(top, suffixes=None, names=None):
    for folder in SCANNED:
        for root, dirs, files in os.walk(os.path.join(top, folder)):
            dirs.sort()
            for name in sorted(files):
                if (suffixes and name.endswith(suffixes)) or (names and name in names):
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


def check_includes(top, allowed):
    problems, graph, used = [], {}, {}
    files = list(walk(top, suffixes=SOURCE))
    for path in files:
        own = library_of(path)
        if own is None:
            problems.append(f"{path}: in no library; add its folder to LIBRARIES in {sys.argv[0]}")
            continue
        with open(os.path.join(top, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        found = []
        angled = [name for name in ANGLE_INCLUDE.findall(text)
                  if name.split("/")[0] in SCANNED and os.path.isfile(os.path.join(top, name))]
        for included in angled:
            problems.append(f"{path}: <{included}> is a file of the tree: include it quoted")
        for included in INCLUDE.findall(text) + angled:
            if not os.path.isfile(os.path.join(top, included)):
                problems.append(f"{path}: \"{included}\" is not a path from the top of the tree")
                continue
            found.append(included)
            part = os.path.splitext(included)[0]
            if part in PART_OF and os.path.dirname(path) != os.path.dirname(included):
                problems.append(f"{path}: includes \"{included}\", a private part of {PART_OF[part]}")
            for prefix, banned in FORBIDDEN:
                if path.startswith(prefix) and included.startswith(banned):
                    problems.append(f"{path}: {prefix} must not include {banned} (\"{included}\")")
            theirs = library_of(included)
            if theirs is None:
                problems.append(f"{path}: \"{included}\" is in no library")
            elif theirs not in allowed[own]:
                problems.append(f"{path}: includes \"{included}\", but {own} may not use {theirs}")
            else:
                used.setdefault(own, set()).add(theirs)
        module = defining_module(path, text, found, top) if path.endswith((".cpp", ".cc")) else module_of(path)
        for included in found:
            if module_of(included) != module:
                graph.setdefault(module, set()).add(module_of(included))
    for component in cycles(graph):
        problems.append("include cycle between modules: " + " <-> ".join(component))
    return files, graph, used, problems


def check_links(top, allowed, used):
    problems = []
    target_library = {target: name for name, (_, targets, _) in LIBRARIES.items() for target in targets}
    for path in walk(top, names=("CMakeLists.txt",)):
        with open(os.path.join(top, path), encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for target, items in LINK.findall(text):
            own = target_library.get(target)
            if own is None:
                continue
            for item in NAME.findall(items):
                theirs = target_library.get(item)
                if theirs is None or theirs == own:
                    continue
                if theirs not in allowed[own]:
                    problems.append(f"{path}: {target} links {item}, but {own} may not use {theirs}")
                elif theirs not in used.get(own, ()):
                    problems.append(f"{path}: {target} links {item}, but no file of {own} includes one of {theirs}")
    return problems


def check(top):
    allowed = usable()
    files, graph, used, problems = check_includes(top, allowed)
    problems += check_links(top, allowed, used)
    return files, graph, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("top", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."),
                        help="the top of the tree (default: this script's tree)")
    top = os.path.abspath(parser.parse_args().top)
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
    print(f"{len(files)} files, {len(graph)} including modules: every include and link declared, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())

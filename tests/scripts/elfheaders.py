"""The dynamic sections of a build's programs and libraries, read by one readelf for all of them."""
import re
import subprocess

from patience import TIME_SCALE

ENTRY = re.compile(r"\((NEEDED|RUNPATH|RPATH)\)\s+[^\[]*\[(.*)\]")


def elf_paths(paths):
    """The paths among `paths` that are ELF files (links followed)."""
    found = []
    for path in paths:
        with open(path, "rb") as f:
            if f.read(4) == b"\x7fELF":
                found.append(path)
    return found


def dynamic_sections(paths):
    """For each ELF file of `paths`: the sonames it needs, in order, and its run path and rpath
    ("" without one)."""
    sections = {path: {"NEEDED": [], "RUNPATH": "", "RPATH": ""} for path in paths}
    if not paths:
        return sections
    out = subprocess.run(["readelf", "--dynamic", "--wide", *paths], capture_output=True, text=True,
                         timeout=60 * TIME_SCALE, check=True).stdout
    # readelf heads each file's part with its name once it reads more than one.
    current = paths[0] if len(paths) == 1 else None
    for line in out.splitlines():
        if line.startswith("File: "):
            current = line[len("File: "):]
            continue
        entry = ENTRY.search(line)
        if entry and current is not None:
            kind, value = entry.groups()
            if kind == "NEEDED":
                sections[current]["NEEDED"].append(value)
            else:
                sections[current][kind] = value
    return sections

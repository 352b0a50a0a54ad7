"""Checks that kernel modules are built for the processor the firmware is
built for: each module's ELF class, byte order and machine are those of the
firmware program named first. Exits 77 (skipped) when a module was not built
(no Debian 6.1 kernel headers).

    same_machine.py PROGRAM MODULE...
"""
import os
import struct
import sys


def machine(path):
    with open(path, "rb") as f:
        header = f.read(20)
    if len(header) < 20 or header[:4] != b"\x7fELF":
        sys.exit(f"FAIL: {path} is no ELF file")
    order = "<" if header[5] == 1 else ">"
    return header[4], header[5], struct.unpack(order + "H", header[18:20])[0]


def main(program, *modules):
    wanted = machine(program)
    for module in modules:
        if not os.path.exists(module):
            print(f"SKIP: {module} was not built (no Debian 6.1 kernel headers)")
            sys.exit(77)
        found = machine(module)
        if found != wanted:
            sys.exit(f"FAIL: {module} is built for (class, byte order, machine) {found}, "
                     f"the firmware for {wanted}")
        print(f"{module}: machine {found[2]}, as the firmware")


if __name__ == "__main__":
    main(*sys.argv[1:])

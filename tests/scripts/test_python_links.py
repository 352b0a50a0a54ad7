"""Only programs that load libcorvina carry the interpreter: every other program of the build
(tests of a layer, drivers, benchmarks, tools) links the static logger and no libpython."""
import os

from elfheaders import dynamic_sections, elf_paths

BIN = os.path.join(os.environ["QUELLON_BINARY_DIR"], "bin")


def test_programs_without_libcorvina_link_no_python():
    programs = elf_paths(os.path.join(BIN, name) for name in sorted(os.listdir(BIN)))
    found = [(os.path.basename(path), section["NEEDED"]) for path, section in dynamic_sections(programs).items()]
    assert any("libcorvina.so" in libs for _, libs in found), "no program of libcorvina's tests was built"
    wrong = [name for name, libs in found
             if "libcorvina.so" not in libs and any(lib.startswith(("libpython", "libvantor")) for lib in libs)]
    assert wrong == [], wrong

"""scripts/check_structure.py holds the files to what docs/HACKING.md says of them: a seeded thread
start that the thread tables do not give its file, however it is written, a standard thread in
firmware, or a file over the line limit, fails the check."""
import os

import pytest

from seededtree import check_seeded_tree

CHECK = os.path.join(os.environ["QUELLON_SOURCE_DIR"], "scripts", "check_structure.py")

HACKING = """# Hacking

## Threads

| thread | code | started by |
|---|---|---|
| writer | `Pru::Writer`, `preamp/control/pru.cpp` | its constructor |
| download | `download`, `preamp/update/update.cpp` | `Install` |
| installation (×2) | `install`, same file | `Install`, `download` |

## Log lines and their source name
"""

PRU = "void Pru::Start() {\n    writer_ = Common::StartThread(Common::stack::kWorker, [this] { Writer(); });\n}\n"
UPDATE = ("void Install() {\n    boost::thread(download).detach();\n    boost::thread(install).detach();\n}\n"
          "void download() {\n    boost::thread(install).detach();\n}\n")
TREE = {
    "docs/HACKING.md": HACKING,
    "preamp/control/pru.cpp": PRU,
    "preamp/update/update.cpp": UPDATE,
    "preamp/control/idle.cpp": "int Idle() { return 0; }\n",
}


UNNAMED = "preamp/control/idle.cpp: starts 1 thread(s), but the thread tables of docs/HACKING.md name 0"


@pytest.mark.parametrize("changes, problem", [
    ({}, None),
    # Every way of starting a thread, in a file the tables do not name.
    ({"preamp/control/idle.cpp": "void Idle() {\n    std::thread worker(Run);\n    worker.detach();\n}\n"},
     UNNAMED),
    ({"preamp/control/idle.cpp": "void Idle() {\n    std::thread worker{Run};\n    worker.join();\n}\n"},
     UNNAMED),
    ({"preamp/control/idle.cpp": "auto Idle() { return std::async(std::launch::async, Run); }\n"}, UNNAMED),
    ({"preamp/control/idle.cpp": "void Idle() { auto t = std::make_unique<std::thread>(Run); }\n"}, UNNAMED),
    ({"preamp/control/idle.cpp": "void Idle() {\n    pthread_create(&id, nullptr, Run, nullptr);\n}\n"},
     UNNAMED),
    ({"preamp/control/idle.cpp": "void Idle() { monitor->StartRunning(); }\n"}, UNNAMED),
    ({"preamp/control/idle.cpp": "void Idle() {\n    Common::StartThread(Common::stack::kWorker, Run).detach();\n}\n"},
     UNNAMED),
    # One more thread in a file the tables already name.
    ({"preamp/control/pru.cpp": PRU + "void Pru::Also() {\n    StartThread(kWorker, Writer).detach();\n}\n"},
     "preamp/control/pru.cpp: starts 2 thread(s), but the thread tables of docs/HACKING.md name 1"),
    # "same file" and "(×2)" give the update file its three threads, and no fourth.
    ({"preamp/update/update.cpp": UPDATE + "void More() { boost::thread(install).detach(); }\n"},
     "preamp/update/update.cpp: starts 4 thread(s), but the thread tables of docs/HACKING.md name 3"),
    # Comments and texts start nothing; a thread's id is no thread.
    ({"preamp/control/idle.cpp": '// std::thread(Run) would block\nconst char* kText = "std::async(";\n'
                                 "std::thread::id owner;\n"}, None),
    # A standard thread, even one the tables name and started in a member initialiser, has the
    # default stack and no signal stack.
    ({"preamp/control/pru.cpp": "class Pru {\n    std::thread writer_;\n};\nPru::Pru() : writer_([this] { Writer(); }) {}\n"},
     "preamp/control/pru.cpp: holds a standard thread; a firmware thread starts through common/thread.h"),
    ({"preamp/control/idle.cpp": "auto Idle() { return std::async(std::launch::async, Run); }\n"},
     "preamp/control/idle.cpp: holds a standard thread"),
    # Test code may start what it likes.
    ({"tests/preamp/idle_test.cpp": "void T() { std::thread(Run).join(); }\n"}, None),
    ({"preamp/control/idle.cpp": "int x;\n" * 701},
     "preamp/control/idle.cpp: 701 lines (at most 700): split it along its concerns"),
])
def test_seeded_trees(tmp_path, changes, problem):
    check_seeded_tree(CHECK, TREE, tmp_path, changes, problem)

"""scripts/check_structure.py holds the files to what docs/HACKING.md says of them: a seeded thread
start that the thread tables do not give its file, however it is written, a start that does not go
through common/thread.h, a table row whose thread is no longer started, or a firmware file over the
line limit (a test file is not held to one), fails the check."""
import os

import pytest

from seededtree import check_seeded_tree

CHECK = os.path.join(os.environ["QUELLON_SOURCE_DIR"], "scripts", "check_structure.py")

HACKING = """# Hacking

## Threads

| thread | code | started by |
|---|---|---|
| writer | `Pru::Writer`, `preamp/control/pru.cpp` | its constructor |
| monitor | `Monitor` (the thread base), `preamp/control/monitor.cpp` | `Setup` (`setup.cpp`) |
| queue (dormant) (×0) | `Queue`, `preamp/control/idle.cpp` | nothing |

| thread | code | started by |
|---|---|---|
| download | `download`, `preamp/update/update.cpp` | `Install` |
| installation (×2) | `install`, same file | `Install`, `download` |

## Log lines and their source name
"""

PRU = "void Pru::Start() {\n    writer_ = Common::StartThread(Common::stack::kWorker, [this] { Writer(); });\n}\n"
UPDATE = ("void Install() {\n    Common::StartThread(Common::stack::kLibraries, download).detach();\n"
          "    Common::StartThread(Common::stack::kWorker, install).detach();\n}\n"
          "void download() {\n    Common::StartThread(Common::stack::kWorker, install).detach();\n}\n")
TREE = {
    "docs/HACKING.md": HACKING,
    "preamp/control/pru.cpp": PRU,
    "preamp/control/monitor.cpp": "void Monitor::RunLoop() {}\n",
    "preamp/control/setup.cpp": "void Setup() {\n    monitor->StartRunning();\n}\n",
    "preamp/update/update.cpp": UPDATE,
    "preamp/control/idle.cpp": "int Idle() { return 0; }\n",
}


UNNAMED = "preamp/control/idle.cpp: starts 1 thread(s), but the thread tables of docs/HACKING.md name 0"
OUTSIDE = "preamp/control/pru.cpp: starts a thread outside common/thread.h"


def idle(text, header=""):
    """idle.cpp with `text`, including idle.h with `header` when there is one."""
    if not header:
        return {"preamp/control/idle.cpp": text}
    return {"preamp/control/idle.h": header,
            "preamp/control/idle.cpp": '#include "preamp/control/idle.h"\n\n' + text}


@pytest.mark.parametrize("changes, problem", [
    ({}, None),
    # Every way of starting a thread, in a file the tables do not name.
    (idle("void Idle() {\n    std::thread worker(Run);\n    worker.detach();\n}\n"), UNNAMED),
    (idle("void Idle() {\n    std::thread worker{Run};\n    worker.join();\n}\n"), UNNAMED),
    (idle("void Idle() { std::jthread(Run).detach(); }\n"), UNNAMED),
    (idle("void Idle() { new boost::thread(Run); }\n"), UNNAMED),
    (idle("auto Idle() { return std::async(std::launch::async, Run); }\n"), UNNAMED),
    (idle("void Idle() { auto t = std::make_unique<std::thread>(Run); }\n"), UNNAMED),
    (idle("void Idle() {\n    pthread_create(&id, nullptr, Run, nullptr);\n}\n"), UNNAMED),
    (idle("void Idle() { monitor->StartRunning(); }\n"), UNNAMED),
    (idle("void Idle() {\n    Common::StartThread(Common::stack::kWorker, Run).detach();\n}\n"), UNNAMED),
    # A member started by its initialiser, the member declared in the file's header.
    (idle("Idle::Idle() : thread_([this] { Run(); }) {}\n", "class Idle {\n    std::thread thread_;\n};\n"),
     UNNAMED),
    (idle("Idle::Idle()\n    : done_(false),\n      thread_{&Idle::Run, this} {}\n",
          "class Idle {\n    bool done_;\n    boost::thread thread_;\n};\n"), UNNAMED),
    (idle("void Idle() {\n    workers_.emplace_back(Run);\n}\n", "std::vector<std::thread> workers_;\n"), UNNAMED),
    (idle("void Idle() { g_thread_new(\"idle\", Run, nullptr); }\n"), UNNAMED),
    (idle("using Worker = std::thread;\nvoid Idle() { Worker(Run).detach(); }\n"), UNNAMED),
    (idle("void Idle() { Task task(Run); }\n", "typedef std::thread Worker;\nusing Task = Worker;\n"), UNNAMED),
    (idle("boost::thread_group group;\nvoid Idle() { group.create_thread(Run); }\n"), UNNAMED),
    # One more thread in a file the tables already name.
    ({"preamp/control/pru.cpp": PRU + "void Pru::Also() {\n"
                                      "    Common::StartThread(Common::stack::kWorker, [this] { Writer(); }).detach();\n}\n"},
     "preamp/control/pru.cpp: starts 2 thread(s), but the thread tables of docs/HACKING.md name 1"),
    # "same file" and "(×2)" give the update file its three threads, and no fourth.
    ({"preamp/update/update.cpp": UPDATE + "void More() { Common::StartThread(Common::stack::kWorker, install); }\n"},
     "preamp/update/update.cpp: starts 4 thread(s), but the thread tables of docs/HACKING.md name 3"),
    # Comments, texts, thread types named without a start and default-made threads start nothing.
    (idle('// std::thread(Run) would block\nconst char* kText = "std::async(";\nstd::thread::id owner;\n'
          "Idle::Idle() : thread_(), other_{} {}\nvoid Idle::Add() { workers_.emplace_back(); }\n",
          "class Idle {\n    std::thread thread_;\n    std::thread other_;\n    std::vector<std::thread> workers_;\n};\n"),
     None),
    # Test code may start what it likes.
    ({"tests/preamp/idle_test.cpp": "void T() { std::thread(Run).join(); }\n"}, None),
    # A start that the tables give its file, but not through common/thread.h with a sized stack.
    ({"preamp/control/pru.cpp": "void Pru::Start() {\n    writer_ = std::thread(&Pru::Writer, this);\n}\n"}, OUTSIDE),
    ({"preamp/control/pru.cpp": "void Pru::Start() {\n    g_thread_new(\"writer\", Writer, this);\n}\n"}, OUTSIDE),
    ({"preamp/control/pru.cpp": "void Pru::Start() {\n    writer_ = Common::StartThread(256 * 1024, Writer);\n}\n"},
     OUTSIDE + " (StartThread)"),
    ({"preamp/control/pru.cpp": "void Pru::Start() {\n    boost::thread::attributes a;\n    a.set_stack_size(1 << 20);\n"
                                "    writer_ = boost::thread(a, Writer);\n}\n"}, OUTSIDE),
    # A boost::thread whose attributes name a stack of Common::stack is sized as StartThread's are.
    ({"preamp/control/pru.cpp": "void Pru::Start() {\n    boost::thread::attributes a;\n"
                                "    a.set_stack_size(Common::stack::kWorker);\n    writer_ = boost::thread(a, Writer);\n}\n"},
     None),
    # A row whose thread is no longer started, where the row's files start fewer threads than it
    # counts, or whose file is gone.
    ({"preamp/control/pru.cpp": "void Pru::Start() {}\n"},
     'docs/HACKING.md: the thread tables\' row "writer" has no start left in preamp/control/pru.cpp'),
    ({"preamp/control/setup.cpp": "void Setup() {}\n"},
     'the thread tables\' row "monitor" has no start left in preamp/control/monitor.cpp, preamp/control/setup.cpp'),
    ({"preamp/update/update.cpp": UPDATE.replace("    Common::StartThread(Common::stack::kWorker, install).detach();\n}\n"
                                                 "void download", "}\nvoid download")},
     'the thread tables\' row "installation (×2)" has no start left in preamp/update/update.cpp'),
    ({"docs/HACKING.md": HACKING.replace("|\n\n## Log", "|\n| gone | `Gone`, `preamp/control/gone.cpp` | x |\n\n## Log")},
     'docs/HACKING.md: the thread tables\' row "gone" names no file of the tree'),
    ({"preamp/control/idle.cpp": "int x;\n" * 701},
     "preamp/control/idle.cpp: 701 lines (at most 700): split it along its concerns"),
    # Tests are not held to a length.
    ({"tests/preamp/idle_test.cpp": "int x;\n" * 701}, None),
])
def test_seeded_trees(tmp_path, changes, problem):
    check_seeded_tree(CHECK, TREE, tmp_path, changes, problem)

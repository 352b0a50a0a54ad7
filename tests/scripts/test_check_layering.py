"""scripts/check_layering.py holds each library to the libraries it declares: a seeded include or
link outside the declaration, or a link that no include uses, fails the check."""
import os

import pytest

from seededtree import check_seeded_tree

CHECK = os.path.join(os.environ["QUELLON_SOURCE_DIR"], "scripts", "check_layering.py")

# A small tree of four libraries: logger <- core <- control, and the UPnP engine (net) on the
# core beside the control layer, never above it.
TREE = {
    "common/logger/log.h": "",
    "common/logger/CMakeLists.txt": "add_library(vantor SHARED log.cpp)\n",
    "common/scopedlock.h": '#include "common/logger/log.h"\n',
    "common/CMakeLists.txt": "target_link_libraries(quellon_core PUBLIC quellon_logger)\n",
    "preamp/control/pru.h": '#include "common/scopedlock.h"\n',
    "preamp/control/CMakeLists.txt": "target_link_libraries(quellon_control PUBLIC quellon_core)\n",
    "quellon-net-common/device.cpp": '#include "common/scopedlock.h"\n',
    "quellon-net-common/CMakeLists.txt": "target_link_libraries(quellon_net PUBLIC\n  quellon_core)\n",
}


@pytest.mark.parametrize("changes, problem", [
    ({}, None),
    # An include the graph does not allow, though control sits below net in no order.
    ({"quellon-net-common/device.cpp": '#include "preamp/control/pru.h"\n'},
     'quellon-net-common/device.cpp: includes "preamp/control/pru.h", but net may not use control'),
    # A link the graph does not allow, continued over lines.
    ({"quellon-net-common/CMakeLists.txt": "target_link_libraries(quellon_net PUBLIC quellon_core\n"
                                           "  quellon_control Threads::Threads)\n"},
     "quellon-net-common/CMakeLists.txt: quellon_net links quellon_control, but net may not use control"),
    # A link wider than use: allowed, but nothing of net includes the logger.
    ({"quellon-net-common/CMakeLists.txt": "target_link_libraries(quellon_net PUBLIC quellon_core quellon_logger)\n"},
     "quellon_net links quellon_logger, but no file of net includes one of logger"),
    # A comment naming a library is no link.
    ({"quellon-net-common/CMakeLists.txt": "# not quellon_control\ntarget_link_libraries(quellon_net PUBLIC quellon_core)\n"},
     None),
    # A cycle hidden by a file's name: lua.cpp defines the members of luarunner.h's class, so it is
    # that header's module, and the hooks it includes include the runner back.
    ({"preamp/lua/luarunner.h": "class LuaRunner {\npublic:\n    bool call();\n};\n",
      "preamp/lua/lua.cpp": '#include "preamp/lua/hooks.h"\n#include "preamp/lua/luarunner.h"\n\n'
                            "bool LuaRunner::call() { return Hook(); }\n",
      "preamp/lua/hooks.h": "bool Hook();\n",
      "preamp/lua/hooks.cpp": '#include "preamp/lua/hooks.h"\n#include "preamp/lua/luarunner.h"\n'},
     "include cycle between modules: preamp/lua/hooks <-> preamp/lua/luarunner"),
    # Calls of another class's members are no definitions: lua.cpp stays a module of its own.
    ({"preamp/lua/luarunner.h": "class LuaRunner {\npublic:\n    static bool call();\n};\n",
      "preamp/lua/lua.cpp": '#include "preamp/lua/hooks.h"\n#include "preamp/lua/luarunner.h"\n\n'
                            "bool Run() {\n    return LuaRunner::call();\n}\n",
      "preamp/lua/hooks.h": "bool Hook();\n",
      "preamp/lua/hooks.cpp": '#include "preamp/lua/hooks.h"\n#include "preamp/lua/luarunner.h"\n'},
     None),
    # The network library reaches the application's objects only through what it is handed.
    ({"preamp/core/managedinstance.h": '#include "common/scopedlock.h"\n',
      "quellon-net-common/device.cpp": '#include "preamp/core/managedinstance.h"\n'},
     'quellon-net-common/device.cpp: quellon-net-common/ must not include preamp/ ("preamp/core/managedinstance.h")'),
    # The logger's parts are private to it.
    ({"common/logger/logstate.h": "", "common/scopedlock.h": '#include "common/logger/logstate.h"\n'},
     'common/scopedlock.h: includes "common/logger/logstate.h", a private part of common/logger/log'),
    # A file of the tree included with angle brackets is checked as a quoted one: its layer, and its
    # cycles; a system header of the same folder name is none of the tree's.
    ({"quellon-net-common/device.cpp": "#include <preamp/control/pru.h>\n"},
     'quellon-net-common/device.cpp: includes "preamp/control/pru.h", but net may not use control'),
    ({"quellon-net-common/device.cpp": "#include <common/scopedlock.h>\n"},
     "quellon-net-common/device.cpp: <common/scopedlock.h> is a file of the tree: include it quoted"),
    ({"preamp/lua/hooks.h": "#include <preamp/lua/luarunner.h>\n",
      "preamp/lua/luarunner.h": '#include "preamp/lua/hooks.h"\n'},
     "include cycle between modules: preamp/lua/hooks <-> preamp/lua/luarunner"),
    ({"quellon-net-common/device.cpp": '#include <common/version.h>\n#include "common/scopedlock.h"\n'}, None),
    # The lowest library uses nothing.
    ({"common/logger/log.h": '#include "common/scopedlock.h"\n'},
     'common/logger/log.h: includes "common/scopedlock.h", but logger may not use core'),
])
def test_declared_graph(tmp_path, changes, problem):
    check_seeded_tree(CHECK, TREE, tmp_path, changes, problem)

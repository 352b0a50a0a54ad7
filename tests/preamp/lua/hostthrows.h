// Counts the C++ exceptions that the test program throws, by standing in for
// the C++ runtime's throw entry point. A Lua test checks that no script error
// throws one through the interpreter: a LuaJIT without external unwinding
// (Debian's armhf build) cannot unwind it and ends the process.
#pragma once

namespace qtest {

// The number of C++ exceptions thrown in this process since it started.
long HostExceptionsThrown();

}  // namespace qtest

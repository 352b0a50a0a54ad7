// Calls from the library into the Python application by name. Exported for
// native callers; bound neither into Python nor into Lua.
#pragma once

#include <string>
#include <vector>

// Logs the pending Python error with its traceback, then leaves no Python
// error pending. Call it only inside a catch block.
void handle_pyerror();

// Each calls a Python callable by name. A Python error is logged through
// handle_pyerror and thrown again as boost::python::error_already_set; any
// other std::exception is logged and the call returns.
void python_main();     // "python_poll", taking the interpreter lock
void python_startup();  // "startup", taking the interpreter lock
void run_tests();       // "run", taking the interpreter lock
void run_readback(std::string text);  // log_readback.readback(text); the caller holds the lock
std::vector<int> gpio_poll();         // the first two items of "gpio_poll"'s list

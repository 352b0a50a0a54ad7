/*
 * Calls named callables of the Python application from native code and turns a Python error into a
 * logged traceback before throwing it again. The namespaces and the module the calls read live in
 * one CallState that is never destroyed. Its entries start as None; only run_readback fills its
 * own entries here. Every call but run_readback takes the interpreter lock itself.
 */
#include "preamp/python/pythoncalls.h"

#include <boost/python.hpp>

#include <cstdio>
#include <exception>

#include "common/logger/log.h"

QLOG_SOURCE("pythoncalls.cpp");

namespace bp = boost::python;

namespace {

struct CallState {
    bp::object mainNamespace;      // of python_main and python_startup; None
    bp::object testsNamespace;     // of run_tests; None
    bp::object gpioNamespace;      // of gpio_poll; None
    bp::object readbackModule;     // set by run_readback
    bp::object readbackNamespace;  // that module's __dict__
};

// Never destroyed: a static destructor would drop these references after
// the interpreter is finalised; the end of the process releases them.
CallState& State() {
    static CallState* state = new CallState;
    return *state;
}

class InterpreterLock {
public:
    // PyGILState_Ensure works whether or not the calling thread already holds the lock, and the
    // destructor restores exactly that state, so these locks nest on one thread.
    InterpreterLock() : state(PyGILState_Ensure()) {}
    ~InterpreterLock() { PyGILState_Release(state); }
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;

private:
    PyGILState_STATE state;
};

// Calls `name` from `ns` under the interpreter lock.
void CallLocked(bp::object& ns, const char* name, const char* failure) {
    InterpreterLock lock;
    try {
        ns[name]();
    } catch (const bp::error_already_set&) {
        handle_pyerror();
        throw;
    } catch (const std::exception& e) {
        QLOG_ERROR << failure << e.what();
    }
}

}  // namespace

void handle_pyerror() {
    if (PyErr_Occurred()) {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        // Fetching clears the pending error, so the traceback module can then be imported and
        // called. Normalising turns the raw value into an exception instance that format_exception
        // accepts.
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        // The handles take over the fetched references and release them when they go. The value
        // may be null; the type cannot be, because an error was pending.
        bp::object htype{bp::handle<>(type)};
        bp::object hvalue{bp::handle<>(bp::allow_null(value))};
        std::string text;
        try {
            bp::object module = bp::import("traceback");
            bp::object lines;
            if (traceback != nullptr)
                lines = module.attr("format_exception")(htype, hvalue, bp::object(bp::handle<>(traceback)));
            else
                lines = module.attr("format_exception_only")(htype, hvalue);
            text = bp::extract<std::string>(bp::str("\n").join(lines));
        } catch (const bp::error_already_set&) {
            // The report itself failed; its own error must not stay pending.
            PyErr_Clear();
            text = "(the traceback could not be formatted)";
        }
        qx::logger::Logger::getLogger()->getStream(qlogSourceFile, __func__, __LINE__, qx::logger::Logger::eInfo)
            << "caught python exception: " << text;
    }
    // bp::handle_exception rethrows the C++ exception being handled and turns it into a Python
    // error, which is why this must run inside a catch block. The PyErr_Clear that follows
    // discards that error again.
    bp::handle_exception();
    PyErr_Clear();
}

void python_main() { CallLocked(State().mainNamespace, "python_poll", "Exception calling python_main  "); }

void python_startup() { CallLocked(State().mainNamespace, "startup", "Exception calling python_main  "); }

void run_tests() {
    CallLocked(State().testsNamespace, "run", "Exception calling python_main  ");
    std::printf("ran Test Suite\n");
}

void run_readback(std::string text) {
    QLOG_INFO << "run_readback";
    try {
        CallState& state = State();
        state.readbackModule = bp::import("log_readback");
        state.readbackNamespace = state.readbackModule.attr("__dict__");
        QLOG_INFO << "about to run readback";
        // The import and the namespace lookup happen again on each call, and both stay held in the
        // state afterwards.
        state.readbackNamespace["readback"](text);
    } catch (const bp::error_already_set&) {
        handle_pyerror();
        throw;
    } catch (const std::exception& e) {
        QLOG_ERROR << "Exception calling log_readback  " << e.what();
    }
}

std::vector<int> gpio_poll() {
    std::vector<int> values;
    InterpreterLock lock;
    try {
        bp::object result = State().gpioNamespace["gpio_poll"]();
        // A result that is not a list is raised as a TypeError. It reaches the caller by the same
        // path as the callable's own errors: logged, then thrown again.
        if (!PyList_Check(result.ptr())) {
            PyErr_SetString(PyExc_TypeError, "gpio_poll must return a list");
            bp::throw_error_already_set();
        }
        bp::list list(result);
        values.push_back(bp::extract<int>(list[0]));
        values.push_back(bp::extract<int>(list[1]));
    } catch (const bp::error_already_set&) {
        handle_pyerror();
        throw;
    } catch (const std::exception& e) {
        QLOG_ERROR << "Exception calling gpio_poll  " << e.what();
    }
    return values;
}

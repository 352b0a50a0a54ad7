// The exported calls into Python by name, with an embedded interpreter: the
// Python error report, the readback call and the calls whose namespaces
// nothing fills.
#include "preamp/python/pythoncalls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/python.hpp>

#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace bp = boost::python;

// The embedded interpreter keeps its own allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11.so\n"; }

namespace {

class PythonCallsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qtest::LogCapture first;  // the logger is set up before anything logs
        modules = new qtest::TempDir;
        qtest::WriteFile(*modules / "log_readback.py",
                         "received = []\n"
                         "def readback(text):\n"
                         "    if text == 'fail':\n"
                         "        raise ValueError('bad readback ' + text)\n"
                         "    received.append(text)\n");
        setenv("PYTHONPATH", modules->path().c_str(), 1);
        Py_Initialize();
    }
    // The interpreter has read the module by then.
    static void TearDownTestSuite() {
        delete modules;
        modules = nullptr;
    }
    qtest::LogCapture log;
    static qtest::TempDir* modules;
};
qtest::TempDir* PythonCallsTest::modules = nullptr;

TEST_F(PythonCallsTest, ReadbackCallsTheModuleFunctionWithTheText) {
    run_readback("line one");
    bp::object received = bp::import("log_readback").attr("received");
    EXPECT_EQ(bp::len(received), 1);
    EXPECT_EQ(std::string(bp::extract<std::string>(received[0])), "line one");
    EXPECT_TRUE(log.Contains("run_readback"));
    EXPECT_TRUE(log.Contains("about to run readback"));
}

TEST_F(PythonCallsTest, PythonErrorIsLoggedWithItsTracebackAndThrownAgain) {
    EXPECT_THROW(run_readback("fail"), bp::error_already_set);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_TRUE(log.Contains("caught python exception: Traceback (most recent call last):"));
    EXPECT_TRUE(log.Contains("ValueError: bad readback fail"));
}

TEST_F(PythonCallsTest, CallsWithoutANamespaceEndInThePythonErrorPath) {
    PyThreadState* released = PyEval_SaveThread();  // the calls take the lock themselves
    EXPECT_THROW(python_main(), bp::error_already_set);
    EXPECT_THROW(python_startup(), bp::error_already_set);
    EXPECT_THROW(run_tests(), bp::error_already_set);
    EXPECT_THROW(gpio_poll(), bp::error_already_set);
    PyEval_RestoreThread(released);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_TRUE(log.Contains("caught python exception: "));
    EXPECT_TRUE(log.Contains("TypeError"));
}

}  // namespace

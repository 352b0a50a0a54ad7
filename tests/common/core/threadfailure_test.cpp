// The report of an exception that ends a thread, and the demangler.
#include "common/threadfailure.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "tests/support/logcapture.h"

namespace {

// Thrown as a type derived from no standard exception, whose demangled name includes the anonymous
// namespace.
struct LocalFault {};  // GCC marks the name of a type local to one file with '*'

// ReportThreadFailure describes the exception currently being handled, so it is called inside the
// catch; it must log and then return rather than end the process.
TEST(ThreadFailure, ReportsAndReturns) {
    qtest::LogCapture log;
    try {
        throw std::runtime_error("x");
    } catch (...) {
        Common::ReportThreadFailure("update_thread");
    }
    EXPECT_TRUE(log.Contains("update_thread caught an std::exception exception! Shutting down... (what=\"x\")"));
}

TEST(ThreadFailure, NamesTheDemangledTypeOfAnythingElse) {
    struct Case {
        const char* name;
        void (*raise)();
        const char* what;
    } cases[] = {
        {"int", [] { throw 7; }, "Unknown exception type: 'int'"},
        {"local type", [] { throw LocalFault(); },
         "Unknown exception type: '(anonymous namespace)::LocalFault'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::LogCapture log;
        try {
            c.raise();
        } catch (...) {
            // For a type not derived from std::exception, the type text is fixed and `what` is
            // built from the demangled name of the thrown type.
            const Common::CaughtException caught = Common::DescribeCaughtException();
            EXPECT_EQ(caught.type, "(Unknown Exception?!)");
            EXPECT_EQ(caught.what, c.what);
            Common::ReportThreadFailure("progress_thread");
        }
        EXPECT_TRUE(log.Contains(std::string("progress_thread caught an (Unknown Exception?!) exception! "
                                             "Shutting down... (what=\"") +
                                 c.what + "\")"));
    }
}

TEST(ThreadFailure, DemanglesTypeNamesAndLeavesOtherTextAlone) {
    EXPECT_EQ(Common::Demangle(typeid(std::runtime_error).name()), "std::runtime_error");
    EXPECT_EQ(Common::Demangle(typeid(LocalFault).name()), "(anonymous namespace)::LocalFault");
    // Text that does not demangle is returned unchanged rather than emptied or rejected.
    EXPECT_EQ(Common::Demangle("not a mangled name"), "not a mangled name");
}

}  // namespace

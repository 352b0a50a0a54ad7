// The report of an exception that ends a thread, and the one demangler of
// the tree. Every thread body that must not let an exception escape ends in
//
//   } catch (...) {
//       Common::ReportThreadFailure("update_thread");
//   }
//
// which logs "<thread> caught an <type> exception! Shutting down...
// (what="<what>")" and returns; what happens next (the thread ends, or the
// process through the emergency shutdown) is the caller's choice.
#pragma once

#include <string>

namespace Common {

// The exception being handled, as the report names it: type
// "std::exception" with its what(), or "(Unknown Exception?!)" with
// "Unknown exception type: '<demangled type name>'". Call only inside a
// catch block.
struct CaughtException {
    std::string type;
    std::string what;
};
CaughtException DescribeCaughtException();

// Logs the report above for the exception being handled. Call only inside a
// catch block; never throws.
void ReportThreadFailure(const std::string& thread);

// The readable form of a mangled C++ name; the text itself when it is not
// one. A leading '*' (GCC's mark of a type local to one file) is dropped.
std::string Demangle(const std::string& mangled);

}  // namespace Common

#include "common/threadfailure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "common/logger/log.h"
#include "common/logger/logsources.h"

// The report was first written in the signal handler as its HandleException;
// its lines keep that file and function name.
QLOG_SOURCE(qx::logger::sources::kSignalHandler);

namespace Common {

CaughtException DescribeCaughtException() {
    try {
        throw;
    } catch (const std::exception& e) {
        return {"std::exception", e.what()};
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        std::string name = type != nullptr ? Demangle(type->name()) : std::string();
        return {"(Unknown Exception?!)", "Unknown exception type: '" + name + "'"};
    }
}

void ReportThreadFailure(const std::string& thread) {
    try {
        const CaughtException caught = DescribeCaughtException();
        qx::logger::Logger::getLogger()->getStream(qlogSourceFile, "HandleException", __LINE__,
                                                   qx::logger::Logger::eError, qx::logger::color::kError)
            << thread << " caught an " << caught.type << " exception! Shutting down... (what=\""
            << caught.what << "\")";
    } catch (...) {
        // The report of a failure must not become one.
    }
}

std::string Demangle(const std::string& mangled) {
    const char* name = mangled.c_str();
    if (*name == '*') ++name;
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || readable == nullptr) return name;
    std::string result(readable);
    std::free(readable);
    return result;
}

}  // namespace Common

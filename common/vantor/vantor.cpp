/*
 * Python bindings on the process's logger: Vantor passes setup, file count and log calls through
 * to Logger and takes queued messages off one at a time, and the libvantor module exposes it as a
 * Logger class with a Message class and LogLevel enum beside it.
 */
#include "common/vantor/vantor.h"

#include <boost/python.hpp>

#include <mutex>

namespace qx {
namespace logger {

void Vantor::setup(const std::string& progname, int size_max, Logger::LogLevel print_level,
                   Logger::LogLevel file_level, const std::string& logdir, const std::string& header) {
    Logger::setup(progname, logdir, size_max, print_level, file_level, Logger::eWarning, false, header);
}

void Vantor::setMaxLogFileCount(int count) { Logger::setMaxLogFileCount(count); }

void Vantor::log(const std::string& file, const std::string& func, Logger::LogLevel priority,
                 const std::string& message, int line) {
    // The caller's file, function and line label the record rather than this file's.
    Logger::getLogger()->getStream(file.c_str(), func.c_str(), line, priority) << message;
}

bool Vantor::getMessage(Logger::Message& out) {
    SafeQueue<Logger::Message>& q = Logger::getLogger()->queue();
    // The mutex is held across the empty check and the pop so no other consumer takes the last
    // message in between.
    std::lock_guard<std::mutex> lock(q.GetMutex());
    if (q.EmptyNolock()) return false;
    out = q.PopNolock();
    return true;
}

bool Vantor::messageQueueEmpty() { return Logger::getLogger()->queue().empty(); }

unsigned Vantor::messageQueueSize() { return static_cast<unsigned>(Logger::getLogger()->queue().size()); }

namespace {

namespace bp = boost::python;

// Native texts may hold any bytes; Python gets replacement characters rather
// than a decoding error that would lose the message already taken off the queue.
bp::object MessageText(const Logger::Message& m) {
    // handle<> takes over the new reference and raises the Python error if decoding returned null.
    return bp::object(bp::handle<>(PyUnicode_DecodeUTF8(m.message.data(),
                                                        static_cast<Py_ssize_t>(m.message.size()), "replace")));
}

Logger::LogLevel MessagePriority(const Logger::Message& m) { return m.priority; }

Logger::Message GetMessage(Vantor& v) {
    Logger::Message m;
    if (!v.getMessage(m)) {
        // Python sees an IndexError rather than the false that getMessage returns.
        PyErr_SetString(PyExc_IndexError, "getMessage: the message queue is empty");
        bp::throw_error_already_set();
    }
    return m;
}

}  // namespace

}  // namespace logger
}  // namespace qx

BOOST_PYTHON_MODULE(libvantor) {
    namespace bp = boost::python;
    using qx::logger::Logger;
    using qx::logger::Vantor;

    // Python names the levels with a QX_LOG_ prefix; WARN and ERR are shortened.
    bp::enum_<Logger::LogLevel>("LogLevel")
        .value("QX_LOG_DEBUG", Logger::eDebug)
        .value("QX_LOG_INFO", Logger::eInfo)
        .value("QX_LOG_WARN", Logger::eWarning)
        .value("QX_LOG_ERR", Logger::eError)
        .value("QX_LOG_FATAL", Logger::eFatal);

    bp::class_<Logger::Message>("Message")
        .add_property("message", &qx::logger::MessageText)
        .add_property("priority", &qx::logger::MessagePriority);

    // messageQueueSize is read as an attribute, while messageQueueEmpty is a method to call.
    bp::class_<Vantor>("Logger")
        .def("setup", &Vantor::setup)
        .def("setMaxLogFileCount", &Vantor::setMaxLogFileCount)
        .def("log", &Vantor::log)
        .def("getMessage", &qx::logger::GetMessage)
        .def("messageQueueEmpty", &Vantor::messageQueueEmpty)
        .add_property("messageQueueSize", &Vantor::messageQueueSize);
}

// What the Python module offers on the process's one logger. Holds nothing:
// every instance acts on Logger::getLogger().
#pragma once

#include <string>

#include "common/logger/log.h"

namespace qx {
namespace logger {

class Vantor {
public:
    // Queue threshold eWarning, quiet mode off; refused once anything has logged.
    void setup(const std::string& progname, int size_max, Logger::LogLevel print_level,
               Logger::LogLevel file_level, const std::string& logdir, const std::string& header);
    void setMaxLogFileCount(int count);
    void log(const std::string& file, const std::string& func, Logger::LogLevel priority,
             const std::string& message, int line);
    // Moves the oldest queued message into `out`; false, and nothing changed,
    // when the queue is empty.
    bool getMessage(Logger::Message& out);
    bool messageQueueEmpty();
    unsigned messageQueueSize();
};

}  // namespace logger
}  // namespace qx

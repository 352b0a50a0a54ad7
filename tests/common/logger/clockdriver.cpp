// Logs three lines into the folder it is given, for tests that run it under
// a clock of their choosing.
#include "common/logger/log.h"

QLOG_SOURCE("clockdriver.cpp");

using qx::logger::Logger;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Logger::setup("amp", argv[1], 400000, Logger::eNone, Logger::eDebug, Logger::eNone, false, "");
    for (int i = 1; i <= 3; ++i) QLOG_INFO << "line " << i;
    return 0;
}

// Runs uploads of the crash logs at once, one thread each, as several
// requests of the Python application would:
//
//   crashlogupload_driver <count>
//
// The unit root (AMP_ROOT), the tools on PATH and the clock (libfaketime)
// come from the environment.
#include <cstdlib>
#include <thread>
#include <vector>

#include "preamp/upnp/crashlogupload.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1;
    std::vector<std::thread> uploads;
    for (int i = 0; i < count; ++i) uploads.emplace_back([] { amp::UploadLogFilesThread(); });
    for (std::thread& upload : uploads) upload.join();
    return 0;
}

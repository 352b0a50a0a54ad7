#include "common/move_dir_contents.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/logger/log.h"

QLOG_SOURCE("move_dir_contents.cpp");

namespace fs = boost::filesystem;

namespace amp {

namespace {

const std::uintmax_t kMinFreeBytes = 1000000000;

}  // namespace

bool CopyDirectoryContents(const fs::path& source, const fs::path& destination) {
    return CopyDirectoryContents(source, destination,
                                 [](const fs::path& p) { return fs::space(p); });
}

bool CopyDirectoryContents(const fs::path& source, const fs::path& destination,
                           const SpaceQuery& space) {
    try {
        if (!fs::is_directory(source)) {
            QLOG_ERROR << "Source directory " << source.string()
                       << " does not exist or is not a directory.";
            return false;
        }
        if (fs::exists(fs::symlink_status(destination))) {
            QLOG_ERROR << "Destination directory " << destination.string() << " already exists.";
            return false;
        }
        if (!fs::create_directories(destination)) {
            QLOG_ERROR << "Unable to create destination directory " << destination.string();
            return false;
        }

        // The space is queried, and its figures logged, before the eviction
        // and again after each removal.
        for (;;) {
            const fs::space_info info = space(destination);
            QLOG_INFO << "Capacity: " << info.capacity;
            QLOG_INFO << "Free: " << info.available;  // available to an unprivileged process
            if (info.available >= kMinFreeBytes) break;
            QLOG_WARN << "Not enough free space to copy new logs, old logs must be removed.";
            // Reached through the new folder, so a relative destination works too.
            const fs::path parent = destination / "..";
            fs::path oldest;
            std::time_t oldestTime = 0;
            for (fs::directory_iterator it(parent), end; it != end; ++it) {
                const fs::path candidate = it->path();
                // Never the new folder, whatever its time stamp says.
                if (fs::equivalent(candidate, destination)) continue;
                std::time_t t = fs::last_write_time(candidate);
                if (oldest.empty() || t < oldestTime) {
                    oldest = candidate;
                    oldestTime = t;
                }
            }
            if (oldest.empty()) {
                QLOG_ERROR << "Unable to find oldest file to remove, logs cannot be saved.";
                return false;
            }
            // The path's stream form: quoted, with '"' and '&' escaped by '&'.
            QLOG_INFO << "Removing folder " << oldest << " to make space for new logs.";
            fs::remove_all(oldest);
        }

        for (fs::directory_iterator it(source), end; it != end; ++it) {
            try {
                fs::copy_file(it->path(), destination / it->path().filename(),
                              fs::copy_options::none);
            } catch (const fs::filesystem_error& e) {
                QLOG_ERROR << e.what();
            }
        }
        return true;
    } catch (const fs::filesystem_error& e) {
        QLOG_ERROR << e.what();
    } catch (const std::exception& e) {
        QLOG_ERROR << e.what();
    }
    return false;
}

std::string NewCrashFolderName(const std::string& crashesFolder, std::optional<std::time_t> now) {
    // Saves of this process may start in the same second on other threads.
    static std::mutex mutex;
    static std::string lastStamp;
    static int lastNumber = 0;

    char stamp[32] = "0000-00-00_00.00.00";
    if (const std::optional<std::tm> local = Common::LocalTime(now))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H.%M.%S", &*local);

    std::lock_guard<std::mutex> lock(mutex);
    int number = stamp == lastStamp ? lastNumber + 1 : 1;
    std::string name;
    for (;; ++number) {
        name = std::string(stamp) + (number == 1 ? "" : "_" + std::to_string(number)) + "_crash";
        boost::system::error_code ec;
        if (!fs::exists(fs::symlink_status(crashesFolder + "/" + name, ec))) break;
    }
    lastStamp = stamp;
    lastNumber = number;
    return name;
}

}  // namespace amp

#include "common/temporaryfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>

#include "common/logger/log.h"

QLOG_SOURCE("temporaryfile.cpp");

namespace Common {

int OpenFixedTemporary(const std::string& path, const std::string& shownName) {
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = open(path.c_str(), flags | O_CREAT, 0644);
    // ELOOP: a link; ENXIO: a FIFO; EISDIR: a folder.
    if (fd < 0 && errno != ELOOP && errno != ENXIO && errno != EISDIR) return -1;
    struct stat info {};
    // A second name of the file would be written through it: only a plain
    // file of this one name is the temporary file.
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) {
        if (ftruncate(fd, 0) == 0) return fd;
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (fd >= 0) close(fd);
    QLOG_WARN << shownName << " was not a plain file; made anew.";
    boost::system::error_code ec;
    boost::filesystem::remove_all(path, ec);  // a folder with all it holds; a link itself
    if (ec) {
        errno = ec.value();
        return -1;
    }
    return open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
}

void SyncFolderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace Common

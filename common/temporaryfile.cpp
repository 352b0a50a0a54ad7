#include "common/temporaryfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/logger/log.h"

QLOG_SOURCE("temporaryfile.cpp");

namespace Common {

int OpenFixedTemporary(const std::string& path, const std::string& shownName) {
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = open(path.c_str(), flags | O_CREAT, 0644);
    if (fd < 0 && errno != ELOOP && errno != ENXIO) return -1;  // ELOOP: a link; ENXIO: a FIFO
    struct stat info {};
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        if (ftruncate(fd, 0) == 0) return fd;
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (fd >= 0) close(fd);
    QLOG_WARN << shownName << " was not a plain file; made anew.";
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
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

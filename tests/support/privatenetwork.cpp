#include "tests/support/privatenetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qtest {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("private network namespace: " + what + ": " + std::strerror(errno));
}

}  // namespace

void EnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) Fail("unshare");
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) Fail("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(sock, SIOCSIFFLAGS, &request) == 0);
    const int saved = errno;
    close(sock);
    errno = saved;
    if (!up) Fail("bringing lo up");
}

}  // namespace qtest

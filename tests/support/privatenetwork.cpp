/*
 * Puts the calling thread into a new network namespace, whose loopback starts down, and raises lo
 * by reading and writing its flags through a datagram socket used only for that. ListenOn opens a
 * listening TCP socket on a given loopback address at a port the kernel chooses and reports that
 * port. Errors become std::runtime_error with the strerror text of errno.
 */
#include "tests/support/privatenetwork.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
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
    // errno is kept across close so that Fail reports the ioctl's error, not close's.
    const int saved = errno;
    close(sock);
    errno = saved;
    if (!up) Fail("bringing lo up");
}

int ListenOn(const std::string& address, int& port, int flags) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    socklen_t length = sizeof where;
    if (sock < 0 || inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
        bind(sock, reinterpret_cast<sockaddr*>(&where), length) != 0 || listen(sock, 256) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        // The reason is taken before close can change errno.
        const std::string reason = std::strerror(errno);
        if (sock >= 0) close(sock);
        throw std::runtime_error("cannot listen on " + address + ": " + reason);
    }
    // where.sin_port was 0 at bind, so this is the port getsockname reports.
    port = ntohs(where.sin_port);
    return sock;
}

}  // namespace qtest

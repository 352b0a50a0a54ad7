/* Preloaded into the tests under qemu-user, which refuses two calls that
 * every kernel grants:
 * - IP_MULTICAST_IF: the socket is bound to the interface that owns the
 *   address instead (SO_BINDTODEVICE, which qemu passes on), so multicast
 *   leaves there as it would.
 * - PR_SET/GET_CHILD_SUBREAPER: granted to the first process of a PID
 *   namespace, to which orphans come anyway.
 * Only a refused call is replaced; everything else goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

static int bind_to_owner(int fd, const void* value, socklen_t length) {
    struct in_addr address;
    char name[IF_NAMESIZE] = "";
    if (length >= sizeof(struct ip_mreqn)) {
        const struct ip_mreqn* request = value;
        if (request->imr_ifindex > 0 && !if_indextoname((unsigned)request->imr_ifindex, name)) return -1;
        address = request->imr_address;
    } else if (length >= sizeof(struct in_addr)) {
        memcpy(&address, value, sizeof address);
    } else {
        errno = EINVAL;
        return -1;
    }
    if (!name[0] && address.s_addr != htonl(INADDR_ANY)) {
        struct ifaddrs* all;
        if (getifaddrs(&all) != 0) return -1;
        for (const struct ifaddrs* a = all; a; a = a->ifa_next) {
            if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
                ((const struct sockaddr_in*)a->ifa_addr)->sin_addr.s_addr == address.s_addr) {
                strncpy(name, a->ifa_name, sizeof name - 1);
                break;
            }
        }
        freeifaddrs(all);
        if (!name[0]) {
            errno = EADDRNOTAVAIL;
            return -1;
        }
    }
    /* No address and no index: the interface is the routing's choice again. */
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, (socklen_t)strlen(name));
}

int setsockopt(int fd, int level, int option, const void* value, socklen_t length) {
    static int (*real)(int, int, int, const void*, socklen_t);
    if (!real) real = (int (*)(int, int, int, const void*, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
    const int result = real(fd, level, option, value, length);
    if (result != 0 && errno == ENOPROTOOPT && level == IPPROTO_IP && option == IP_MULTICAST_IF)
        return bind_to_owner(fd, value, length);
    return result;
}

static int subreaper;

int prctl(int option, ...) {
    static int (*real)(int, ...);
    if (!real) real = (int (*)(int, ...))dlsym(RTLD_NEXT, "prctl");
    va_list list;
    va_start(list, option);
    unsigned long a[4];
    for (int i = 0; i < 4; i++) a[i] = va_arg(list, unsigned long);
    va_end(list);
    const int result = real(option, a[0], a[1], a[2], a[3]);
    if (result == 0 || errno != EINVAL || getpid() != 1) return result;
    if (option == PR_SET_CHILD_SUBREAPER) {
        subreaper = a[0] != 0;
        return 0;
    }
    if (option == PR_GET_CHILD_SUBREAPER) {
        *(int*)a[0] = subreaper;
        return 0;
    }
    return result;
}

/*
 * Reads the kernel's interface list with getifaddrs and returns the dotted form of the first IPv4
 * entry whose name matches, freeing the list before returning.
 */
#include "common/netinterface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace Common {

std::string Ipv4AddressOf(const std::string& interface) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string address;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (interface != ifa->ifa_name) continue;
        char text[INET_ADDRSTRLEN];
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        // An entry that inet_ntop cannot format is passed over, and the search goes on.
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            address = text;
            break;
        }
    }
    freeifaddrs(list);
    return address;
}

}  // namespace Common

/*
 * Turns the system's interface list into address text, IPv4 and IPv6 alike, in the order
 * getifaddrs gives; when that call fails the result is empty.
 */
#include "Interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace os {

std::vector<std::string> InterfaceAddresses()
{
    std::vector<std::string> addresses;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address is listed with a null pointer here, so this comes before
        // the family is read.
        if (entry->ifa_addr == nullptr)
            continue;
        char text[INET6_ADDRSTRLEN] = "";
        const int family = entry->ifa_addr->sa_family;
        const void *bytes = nullptr;
        if (family == AF_INET)
            bytes = &reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr;
        else if (family == AF_INET6)
            bytes = &reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr)->sin6_addr;
        // Null bytes mean another family, such as Linux's link-layer entries.
        if (bytes != nullptr && ::inet_ntop(family, bytes, text, sizeof text) != nullptr)
            addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

} // namespace os

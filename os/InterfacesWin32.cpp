/*
 * Asks Windows for its adapters in one buffer, then walks each adapter's unicast addresses and
 * turns the IPv4 and IPv6 ones into text. A failed query gives an empty result.
 */
#include "Interfaces.h"

// Winsock's headers before windows.h's, which would bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

namespace os {

std::vector<std::string> InterfaceAddresses()
{
    std::vector<std::string> addresses;
    constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // In and out: on overflow the call writes the size it needs here, and the next attempt resizes
    // the buffer to it.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    // Starts as an overflow so that the loop makes its first call.
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    // Also reached when the third attempt still overflows.
    if (result != NO_ERROR)
        return addresses;
    // The adapters and their socket addresses lie inside the buffer, which must stay unchanged
    // during the walk.
    for (auto *adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES *>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next)
        for (const IP_ADAPTER_UNICAST_ADDRESS *unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            const sockaddr *address = unicast->Address.lpSockaddr;
            char text[INET6_ADDRSTRLEN] = "";
            const void *bytes = nullptr;
            if (address->sa_family == AF_INET)
                bytes = &reinterpret_cast<const sockaddr_in *>(address)->sin_addr;
            else if (address->sa_family == AF_INET6)
                bytes = &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
            // Only the address bytes are passed, so a link-local IPv6 address comes out without
            // its scope.
            if (bytes != nullptr && ::inet_ntop(address->sa_family, bytes, text, sizeof text) != nullptr)
                addresses.emplace_back(text);
        }
    return addresses;
}

} // namespace os

// The addresses of this machine's network interfaces, loopback included, as
// the system lists them right now.
#pragma once

#include <string>
#include <vector>

namespace os {

// Numeric, IPv4 (192.0.2.7) and IPv6 (fe80::1, without a zone); nothing when
// the system cannot list them.
std::vector<std::string> InterfaceAddresses();

} // namespace os

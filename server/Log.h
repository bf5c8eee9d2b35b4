// The server's log: one line on standard error for each connection opened,
// refused and closed, and for the address listened on.
#pragma once

#include <asio.hpp>

#include <string>

namespace server {

// Writes the line on standard error at once.
void Log(const std::string &line);

// An address as the log names it: 127.0.0.1:5025, [::1]:5025.
std::string EndpointText(const asio::ip::tcp::endpoint &endpoint);

} // namespace server

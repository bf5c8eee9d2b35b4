// The server's log: one line on standard error for each connection opened,
// refused and closed, and for the address listened on; the addresses as it
// names them.
#pragma once

#include "Asio.h"

#include <string>

namespace server {

// Writes the line on standard error at once.
void Log(const std::string &line);

// An address as the log names it: 127.0.0.1:5025, [::1]:5025.
std::string EndpointText(const asio::ip::tcp::endpoint &endpoint);

// Whether connections to the address can come from other machines: anything
// but a loopback address (an IPv4 one mapped into IPv6 included).
bool BeyondThisMachine(const asio::ip::address &address);

// A system error as the end of a sentence: the system's message without the
// full stop (and line end) Windows' messages end with, or its number where
// Asio has no text for it.
std::string SystemReason(const boost::system::error_code &error);
// Why a port cannot be bound, as the end of a sentence: a port in use or
// refused in the same words on every system (Windows' message table, under
// Wine, may have none for them), otherwise the system's.
std::string BindReason(const boost::system::error_code &error);

// Logs a warning when the endpoint listened on takes connections from other
// machines: no password, no encryption.
void WarnIfOpen(const asio::ip::tcp::endpoint &local);

} // namespace server

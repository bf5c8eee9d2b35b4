// A TCP listener as every transport opens it.
#pragma once

#include <asio.hpp>

namespace server {

// Opens, binds and listens on the endpoint: on Windows with the port the
// listener's alone (SO_EXCLUSIVEADDRUSE), elsewhere bound again at once after
// a restart (SO_REUSEADDR); [::] takes IPv4 clients too. Throws
// asio::system_error when it cannot.
void Listen(asio::ip::tcp::acceptor &acceptor, const asio::ip::tcp::endpoint &endpoint);

} // namespace server

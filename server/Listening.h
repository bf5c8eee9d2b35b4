// A TCP listener, and a UDP socket, as every transport opens them.
#pragma once

#include "Asio.h"

namespace server {

// Opens, binds and listens on the endpoint: on Windows with the port the
// listener's alone (SO_EXCLUSIVEADDRUSE), elsewhere bound again at once after
// a restart (SO_REUSEADDR); [::] takes IPv4 clients too. Throws
// boost::system::system_error when it cannot.
void Listen(asio::ip::tcp::acceptor &acceptor, const asio::ip::tcp::endpoint &endpoint);

// Opens and binds the socket: on Windows with the port its alone, elsewhere
// with no SO_REUSEADDR, which on Linux would share the port with another
// socket that set it too, each taking part of the datagrams; [::] takes IPv4
// datagrams too. Throws boost::system::system_error when it cannot.
void Bind(asio::ip::udp::socket &socket, const asio::ip::udp::endpoint &endpoint);

} // namespace server

// A TCP listener, and a UDP socket, as every transport opens them.
#pragma once

#include "Asio.h"

#include <functional>
#include <string>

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

// Takes connections on the listener for as long as it is open: each one,
// with Nagle's algorithm off and keep-alive on, goes to `take` with its peer
// as the log names it (127.0.0.1:40000), and the next is awaited. An accept
// that fails (out of descriptors, say) is tried again after `retry` waits
// 50 ms, rather than in a spin.
void AcceptEach(asio::ip::tcp::acceptor &acceptor, asio::steady_timer &retry,
                std::function<void(asio::ip::tcp::socket, const std::string &)> take);

} // namespace server

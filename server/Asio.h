#pragma once

// The server's event loop and sockets: Boost.Asio (header-only), the base that
// Boost.Beast's HTTP and WebSocket run on too. Everything that uses it includes
// this header and names it asio::; its errors are Boost.System's
// (boost::system::error_code, boost::system::system_error), which convert to
// std::error_code where the standard library wants one.
#include <boost/asio.hpp>

namespace asio = boost::asio;

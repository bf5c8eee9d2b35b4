#include "Listening.h"

#include "Log.h"

#include <chrono>
#include <utility>

namespace server {

namespace {

#ifdef _WIN32
// SO_EXCLUSIVEADDRUSE: no other socket may bind the port while this one holds
// it. Windows' SO_REUSEADDR, unlike POSIX's, would let another program bind the
// very port being served and take its connections.
struct ExclusiveAddressUse {
    int Value = 1;
    template <class Protocol> int level(const Protocol &) const { return SOL_SOCKET; }
    template <class Protocol> int name(const Protocol &) const { return SO_EXCLUSIVEADDRUSE; }
    template <class Protocol> const int *data(const Protocol &) const { return &Value; }
    template <class Protocol> std::size_t size(const Protocol &) const { return sizeof Value; }
};
#endif

} // namespace

void Listen(asio::ip::tcp::acceptor &acceptor, const asio::ip::tcp::endpoint &endpoint)
{
    acceptor.open(endpoint.protocol());
#ifdef _WIN32
    acceptor.set_option(ExclusiveAddressUse{});
#else
    // A restarted server binds its port again at once, while connections
    // of the one before wait out TIME_WAIT; a port in use stays refused.
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
#endif
    if (endpoint.address().is_v6())
        acceptor.set_option(asio::ip::v6_only(false)); // [::] takes IPv4 clients too
    acceptor.bind(endpoint);
    acceptor.listen();
}

void Bind(asio::ip::udp::socket &socket, const asio::ip::udp::endpoint &endpoint)
{
    socket.open(endpoint.protocol());
#ifdef _WIN32
    socket.set_option(ExclusiveAddressUse{});
#endif
    if (endpoint.address().is_v6())
        socket.set_option(asio::ip::v6_only(false));
    socket.bind(endpoint);
}

void AcceptEach(asio::ip::tcp::acceptor &acceptor, asio::steady_timer &retry,
                std::function<void(asio::ip::tcp::socket, const std::string &)> take)
{
    acceptor.async_accept([&acceptor, &retry, take = std::move(take)](const boost::system::error_code &error,
                                                                       asio::ip::tcp::socket socket) mutable {
        // Closed (the transport is stopping): nothing more, not even an
        // accept that came just before.
        if (error == asio::error::operation_aborted || !acceptor.is_open())
            return;
        if (error) {
            retry.expires_after(std::chrono::milliseconds(50));
            retry.async_wait([&acceptor, &retry, take = std::move(take)](const boost::system::error_code &cancelled) mutable {
                if (!cancelled)
                    AcceptEach(acceptor, retry, std::move(take));
            });
            return;
        }
        boost::system::error_code ignored;
        const std::string peer = EndpointText(socket.remote_endpoint(ignored));
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        take(std::move(socket), peer);
        AcceptEach(acceptor, retry, std::move(take));
    });
}

} // namespace server

#include "Listening.h"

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

} // namespace server

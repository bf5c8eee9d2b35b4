// The portmapper that VXI-11 clients ask first, on the server's loop.
//
// How to use it: the VXI-11 transport, once its core channel listens, makes
// one with the --listen host and its mappings, calls Begin() from its own
// Begin() and Stop() from its own Stop():
//
//     Portmapper portmapper(io, host, {{0x0607AF, 1, rpc::portmap::Tcp, corePort}});
//     portmapper.Begin(); // logs one of the three lines below, now or soon
//     ...
//     portmapper.Stop();  // unregisters, if it registered
//
// Begin() tries, in order:
//  1. to serve port 111 on the host itself, over TCP (record marking, a
//     bounded record, several connections, one that sends what is no call
//     or stops reading dropped) and UDP (a datagram a record), answering
//     from the mappings and its own: `Portmapper listening on
//     127.0.0.1:111 (TCP and UDP).`;
//  2. where port 111 cannot be bound (it takes root or
//     CAP_NET_BIND_SERVICE, or a portmapper holds it) and the system has
//     one (Linux), to register the mappings with the portmapper running on
//     this machine, over its local socket (/run/rpcbind.sock, which makes
//     this user their owner), else over TCP to 127.0.0.1:111; it answers
//     asynchronously: `VXI-11 registered with the portmapper running on
//     this machine.`, undone by Stop() (or the destructor);
//  3. else one line, `Warning: VXI-11 clients cannot find the instrument:
//     ...`, that says why and what would help. The rest of the server goes
//     on either way.
#pragma once

#include "ConnectionSet.h"
#include "Portmap.h"

#include "Asio.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace server::vxi11 {

class PortmapClient;

class Portmapper {
public:
    struct Limits {
        // A TCP connection that neither sends a record nor takes its
        // replies for this long is closed.
        std::chrono::milliseconds Idle = std::chrono::seconds(10);
        // How long the portmapper running on this machine has to answer.
        std::chrono::milliseconds Answer = std::chrono::seconds(2);
        // TCP connections served at once; more are closed as they come.
        unsigned Connections = 16;
    };

    Portmapper(asio::io_context &io, const asio::ip::address &host, std::vector<rpc::portmap::Mapping> mappings);
    Portmapper(asio::io_context &io, const asio::ip::address &host, std::vector<rpc::portmap::Mapping> mappings,
               Limits limits);
    ~Portmapper();

    Portmapper(const Portmapper &) = delete;
    Portmapper &operator=(const Portmapper &) = delete;

    void Begin();
    // Stops serving, or unregisters from the portmapper running on this
    // machine (waiting a moment for it), or gives up registering.
    void Stop();

    // A TCP connection has closed.
    void Forget(PortmapClient *client) { Clients.Forget(client); }

private:
    void Serve(); // throws boost::system::system_error when port 111 cannot be bound
    void Accept();
    void Receive();
    void Register(std::size_t next, bool local);
    void Unregister();
    void Warn(const std::string &why, const std::string &help);

    asio::io_context &Io;
    const asio::ip::address Host;
    const std::vector<rpc::portmap::Mapping> Mappings;
    const Limits Bounds;

    // Serving port 111: the mappings and the portmapper's own.
    std::vector<rpc::portmap::Mapping> Table;
    asio::ip::tcp::acceptor Acceptor;
    asio::ip::udp::socket Datagrams;
    ConnectionSet<PortmapClient> Clients;
    std::vector<char> Datagram;
    asio::ip::udp::endpoint Sender;
    std::string Reply; // the datagram being sent

    // Registered with the portmapper running on this machine.
    std::string BindFailure;  // why port 111 could not be bound
    std::string LocalFailure; // why its local socket could not be reached
    std::vector<rpc::portmap::Mapping> Registered;
    bool RegisteredLocally = false; // over the local socket, else over TCP
    std::function<void()> GiveUp;   // abandons the call under way
    bool Stopped = false;
};

} // namespace server::vxi11

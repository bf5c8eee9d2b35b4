// The portmapper over real sockets, for portmapper.py: runs a Portmapper
// with one mapping on a loop until SIGTERM or SIGINT, which stop it and end
// the program. SIGUSR1 stops it and leaves the program running (so that a
// test sees what Stop() undid), then "Stopped." on standard error. It binds
// port 111, so it runs only in a network namespace whose one interface is lo
// (portmapper.py makes one for each group) and refuses elsewhere, status 2.
//   portmapper_check [--host ADDRESS] [--port PORT] [--idle-ms MS] [--answer-ms MS] [--connections N]
#include "Portmapper.h"

#include "Log.h"

#include "Asio.h"

#include <net/if.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// The interfaces of this process's network namespace other than lo.
std::string OtherInterfaces()
{
    std::string others;
    if (struct if_nameindex *interfaces = if_nameindex()) {
        for (const struct if_nameindex *at = interfaces; at->if_index != 0; ++at)
            if (std::strcmp(at->if_name, "lo") != 0)
                others += std::string(others.empty() ? "" : ", ") + at->if_name;
        if_freenameindex(interfaces);
    }
    return others;
}

} // namespace

int main(int argc, char **argv)
{
    if (const std::string others = OtherInterfaces(); !others.empty()) {
        std::cerr << "portmapper_check: binds port 111, so runs only in a network namespace with lo alone, not beside "
                  << others << '\n';
        return 2;
    }
    std::string host = "127.0.0.1";
    unsigned long port = 9010;
    server::vxi11::Portmapper::Limits limits;
    for (int at = 1; at + 1 < argc; at += 2) {
        const std::string option = argv[at];
        const char *value = argv[at + 1];
        if (option == "--host")
            host = value;
        else if (option == "--port")
            port = std::strtoul(value, nullptr, 10);
        else if (option == "--idle-ms")
            limits.Idle = std::chrono::milliseconds(std::strtoul(value, nullptr, 10));
        else if (option == "--answer-ms")
            limits.Answer = std::chrono::milliseconds(std::strtoul(value, nullptr, 10));
        else if (option == "--connections")
            limits.Connections = unsigned(std::strtoul(value, nullptr, 10));
        else {
            std::cerr << "portmapper_check: unknown option " << option << '\n';
            return 2;
        }
    }
    asio::io_context io;
    server::vxi11::Portmapper portmapper(io, asio::ip::make_address(host),
                                         {{0x0607af, 1, rpc::portmap::Tcp, std::uint32_t(port)}}, limits);
    asio::signal_set signals(io, SIGTERM, SIGINT, SIGUSR1);
    std::function<void(const boost::system::error_code &, int)> on = [&](const boost::system::error_code &error, int signal) {
        if (error)
            return;
        portmapper.Stop();
        if (signal != SIGUSR1) {
            io.stop();
            return;
        }
        server::Log("Stopped.");
        signals.async_wait(on);
    };
    signals.async_wait(on);
    portmapper.Begin();
    io.run();
    return 0;
}

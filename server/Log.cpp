/*
 * Words addresses and system errors for the log and writes its lines to standard error; BindReason
 * falls back on SystemReason, and WarnIfOpen logs only when BeyondThisMachine says so.
 */
#include "Log.h"

#include <cstdio>

namespace server {

void Log(const std::string &line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

std::string EndpointText(const asio::ip::tcp::endpoint &endpoint)
{
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    // An IPv6 address has colons of its own, so brackets set the port apart.
    return endpoint.address().is_v6() ? '[' + address + "]:" + port : address + ':' + port;
}

bool BeyondThisMachine(const asio::ip::address &address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return !asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return !address.is_loopback();
}

std::string SystemReason(const boost::system::error_code &error)
{
    std::string reason = error.message();
    if (reason.rfind("asio.", 0) == 0)
        reason = "system error " + std::to_string(error.value());
    // Strips from the end in whatever order they come: "denied.\r\n" loses \n, \r, then the full
    // stop.
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ' || reason.back() == '\n'
                               || reason.back() == '\r'))
        reason.pop_back();
    return reason;
}

std::string BindReason(const boost::system::error_code &error)
{
    if (error == asio::error::address_in_use)
        return "Address already in use";
    if (error == asio::error::access_denied)
        return "Permission denied";
    return SystemReason(error);
}

void WarnIfOpen(const asio::ip::tcp::endpoint &local)
{
    if (BeyondThisMachine(local.address()))
        Log("Warning: open to other machines, with no password and no encryption: anyone who reaches port "
            + std::to_string(local.port()) + " can drive the outputs.");
}

} // namespace server

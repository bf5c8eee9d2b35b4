/*
 * Splits the text into host and port, or gives a refusal that quotes it. ParseAddress picks one of
 * three readings: a leading bracket, two or more colons, or a host with at most one colon. What a
 * reading lets through then meets the same final checks, and the printable form is built last.
 */
#include "Address.h"

#include <algorithm>

namespace cli {
namespace {

// Whether the text is an IPv6 address, without brackets.
bool IsIpv6(const std::string &text)
{
    // With an error code to fill, make_address_v6 reports bad text there instead of throwing.
    boost::system::error_code error;
    asio::ip::make_address_v6(text, error);
    return !error;
}

// Decimal digits, at most five, from `least` to 65535.
bool IsPort(const std::string &digits, unsigned long least)
{
    // The limit of five digits also keeps std::stoul from overflowing; 99999 gets past it and
    // fails the range check.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long port = std::stoul(digits);
    return port >= least && port <= 65535;
}

} // namespace

ParsedAddress ParseAddress(const std::string &text, AddressUse use)
{
    const bool listen = use == AddressUse::Listen;
    const std::string forms = listen ? "HOST[:PORT], such as 0.0.0.0, 127.0.0.1:5025 or [::1]:5025"
                                     : "HOST[:PORT], such as 127.0.0.1, 127.0.0.1:5025 or [::1]:5025";
    const auto refused = [&](const std::string &why) { return ParsedAddress{std::nullopt, why + ": " + text}; };
    const ParsedAddress none = refused("not " + forms);

    Address address;
    address.Port = DefaultPort;
    bool bracketed = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':'))
            return none;
        address.Host = text.substr(1, close - 1);
        // "[::1]" keeps the default port, while "[::1]:" gives an empty one, which IsPort refuses
        // below.
        if (close + 1 < text.size())
            address.Port = text.substr(close + 2);
        bracketed = true;
        if (listen && !IsIpv6(address.Host))
            return refused("not an IPv6 address in brackets");
    } else if (std::count(text.begin(), text.end(), ':') >= 2) {
        if (!listen)
            return none;
        const std::size_t colon = text.rfind(':');
        const std::string before = text.substr(0, colon);
        if (!IsIpv6(text))
            return refused("not " + forms + " (an IPv6 address goes in brackets)");
        // "::1:5025" is refused, since "::1" and the whole text are both addresses and 5025 is a
        // port. "fe80::1" passes, because "fe80:" is no address.
        if (IsPort(text.substr(colon + 1), 0) && IsIpv6(before) && before.size() >= 2
            && before.compare(before.size() - 2, 2, "::") != 0)
            return refused("an address and a port, or an IPv6 address? Write [" + before + "]:" + text.substr(colon + 1)
                           + " or [" + text + "]");
        address.Host = text;
    } else {
        const std::size_t colon = text.find(':');
        address.Host = text.substr(0, colon);
        if (colon != std::string::npos)
            address.Port = text.substr(colon + 1);
        if (listen && colon == std::string::npos && IsPort(text, 0))
            return refused("a port alone: write 127.0.0.1:" + text + " (this machine) or 0.0.0.0:" + text
                           + " (every network)");
    }
    if (address.Host.empty() || !IsPort(address.Port, listen ? 0 : 1))
        return none;
    if (!listen) {
        if (address.Host.find_first_of(" \t[]") != std::string::npos)
            return none;
        // Drops leading zeros, so "05025" becomes "5025"; IsPort has already made the conversion
        // safe.
        address.Port = std::to_string(std::stoul(address.Port));
    }
    // An IPv6 address accepted bare gets its brackets here: "::1" becomes "[::1]:5025".
    const bool brackets = bracketed || address.Host.find(':') != std::string::npos;
    address.Text = (brackets ? '[' + address.Host + ']' : address.Host) + ':' + address.Port;
    return {address, {}};
}

} // namespace cli

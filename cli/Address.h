// HOST[:PORT], as serve's --listen and scpi's --address take it, read in one
// place: "HOST", "HOST:PORT", "[IPv6]", "[IPv6]:PORT", port 5025 when none is
// given. Each command keeps its own forms: a server may listen on port 0 (any
// free one) and on an IPv6 address written without brackets; a client names
// a port from 1 and writes every IPv6 address in brackets. And the reason a
// system error gives, in the same words on every system.
#pragma once

#include "Asio.h"

#include <optional>
#include <string>

namespace cli {

// The port of SCPI over a raw socket, taken when the address names none.
constexpr const char *DefaultPort = "5025";

struct Address {
    std::string Host; // without brackets
    std::string Port; // digits
    std::string Text; // as the sentences name it: HOST:PORT, [IPv6]:PORT
};

enum class AddressUse {
    // serve --listen: port 0 to 65535 as written; an IPv6 address also
    // without brackets unless it could be read as an address and a port
    // ("::1:5025"); a port alone ("5025") refused rather than guessed, for it
    // does not say whether this machine alone or every network is meant.
    Listen,
    // scpi --address: port 1 to 65535; an IPv6 address in brackets only.
    Connect,
};

// The address the text names, or why it names none (the message of the
// option's usage error).
struct ParsedAddress {
    std::optional<Address> Parsed;
    std::string Why;
};
ParsedAddress ParseAddress(const std::string &text, AddressUse use);

} // namespace cli

// What the web page's server decides without a socket: which Host headers and
// Origins it answers, the instrument's identification in the LXI form, the
// resource strings it lists, and the JSON messages of its WebSocket.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::web {

// A Host header taken apart: the name or address (an IPv6 one without its
// brackets) and the port, if one is given.
struct HostHeader {
    std::string Name;
    bool Bracketed = false; // written [IPv6]
    std::optional<std::uint16_t> Port;
};

// Nothing when the header is not a host with an optional port: empty, a
// character that no host name or address has, a port that is not 1 to 65535,
// an IPv6 address outside brackets.
std::optional<HostHeader> ReadHost(std::string_view header);

// Whether a request's Host header names this machine: one of `names` (its host
// name, localhost; in any case, with a trailing dot or not), or an address
// that `local` takes for one of this machine's. Anything else is refused, so
// that a page of another site whose name was made to resolve to this machine
// (DNS rebinding) reaches nothing.
bool HostAllowed(std::string_view header, const std::vector<std::string> &names,
                 const std::function<bool(const std::string &address)> &local);

// Whether a WebSocket upgrade comes from this server's own page: its Origin is
// exactly http:// and the Host header it was sent with.
bool OriginAllowed(std::string_view origin, std::string_view host);

// The four fields of *IDN?.
struct Identity {
    std::string Manufacturer;
    std::string Model;
    std::string Serial;
    std::string Firmware;
};

// *IDN?'s reply ("OstrelTest,KavroUSB,0,1.0.0\n") taken apart; the fields
// that are missing empty.
Identity ReadIdentity(std::string_view reply);

// A transport that is on, and the port it listens on.
struct Listed {
    std::string Transport; // raw, vxi11, hislip, web
    unsigned Port = 0;
};

// Its VISA resource string, or address, on `host` (an IPv6 address in
// brackets): TCPIP::HOST::PORT::SOCKET, TCPIP::HOST::inst0::INSTR,
// TCPIP::HOST::hislip0::INSTR (hislip0,PORT on another port than 4880), and
// the page's http://HOST:PORT/.
struct Resource {
    std::string Transport;
    std::string Address;
};
std::vector<Resource> Resources(const std::vector<Listed> &listed, const std::string &host);

// Text for XML content or a quoted attribute: & < > " ' escaped.
std::string XmlEscaped(std::string_view text);

// The identification document of /lxi/identification: LXIDevice with the
// four fields and one Interface for each resource.
std::string IdentificationXml(const Identity &identity, const std::vector<Resource> &resources);

// What a page may send: {"type":"scpi","id":N,"text":"..."}. Nothing when the
// text is not a JSON object, its type is not "scpi" or its fields are missing
// or of another kind.
struct PageCommand {
    nlohmann::json Id; // a number or a string, given back with the reply
    std::string Text;
};
std::optional<PageCommand> ReadPageMessage(std::string_view text);

// What the server sends.
std::string HelloMessage(const Identity &identity, const std::string &host, const std::vector<std::string> &addresses,
                         const std::vector<Resource> &resources);

struct PageState {
    std::uint16_t Inputs[2] = {0, 0};
    std::uint16_t Outputs[2] = {0, 0};
    std::string Lock;                // the owner's name, empty while free
    std::string Acquisition = "idle"; // idle, running, done
};
std::string StateMessage(const PageState &state);

// A reply to a page's command: its output without the line end, and the
// errors it queued.
std::string ReplyMessage(const nlohmann::json &id, std::string_view text, const std::vector<std::string> &errors);

} // namespace server::web

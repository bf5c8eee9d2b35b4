/*
 * Parses what a client sends (Host and Origin headers, JSON commands) and builds what it is sent
 * back (XML and JSON text). The functions keep no state between calls: their results depend on the
 * arguments and, for a host check, on the callback passed in. HostAllowed takes a header apart
 * with ReadHost before it compares anything. ReadIdentity and Resources make the values that
 * IdentificationXml and HelloMessage write out, and the id that ReadPageMessage keeps fits
 * ReplyMessage. Input that does not parse gives an empty optional or false, not an exception.
 */
#include "WebRules.h"

#include <algorithm>
#include <cctype>

namespace server::web {
namespace {

char Lower(char c)
{
    // ASCII letters only, so the result does not depend on the process's locale.
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// A port as a Host header writes it: 1 to 5 digits, 1 to 65535.
std::optional<std::uint16_t> ReadPort(std::string_view digits)
{
    // Five digits at most keep the value below 100000, so the sum cannot overflow. Leading zeros
    // pass: "00080" is 80.
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return std::uint16_t(value);
}

bool NameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool AddressCharacter(char c)
{
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

} // namespace

std::optional<HostHeader> ReadHost(std::string_view header)
{
    HostHeader host;
    std::string_view rest;
    if (!header.empty() && header.front() == '[') {
        const std::size_t close = header.find(']');
        // A close at 1 is "[]", an address without characters.
        if (close == std::string_view::npos || close == 1)
            return std::nullopt;
        // For "[::1]:8080" close is 4, the address is "::1" and the rest is ":8080".
        const std::string_view address = header.substr(1, close - 1);
        if (!std::all_of(address.begin(), address.end(), AddressCharacter))
            return std::nullopt;
        host.Name = std::string(address);
        host.Bracketed = true;
        rest = header.substr(close + 1);
    } else {
        // The first colon ends the name, which is how an IPv6 address without brackets fails:
        // "::1" has an empty name, and "fe80::1" leaves ":1" as its port, which is not a number.
        const std::size_t colon = header.find(':');
        const std::string_view name = header.substr(0, colon);
        if (name.empty() || !std::all_of(name.begin(), name.end(), NameCharacter))
            return std::nullopt;
        host.Name = std::string(name);
        rest = colon == std::string_view::npos ? std::string_view() : header.substr(colon);
    }
    // A colon must have a port after it: "localhost" passes, "localhost:" does not, as ReadPort
    // refuses empty digits.
    if (!rest.empty()) {
        if (rest.front() != ':')
            return std::nullopt;
        host.Port = ReadPort(rest.substr(1));
        if (!host.Port)
            return std::nullopt;
    }
    return host;
}

bool HostAllowed(std::string_view header, const std::vector<std::string> &names,
                 const std::function<bool(const std::string &address)> &local)
{
    const std::optional<HostHeader> host = ReadHost(header);
    if (!host)
        return false;
    // An address in brackets is never compared with the names; the callback alone decides.
    if (host->Bracketed)
        return local(host->Name);
    std::string_view name = host->Name;
    // One dot is removed, so "localhost." matches "localhost". A lone "." is kept, so the name
    // never becomes empty.
    if (name.size() > 1 && name.back() == '.')
        name.remove_suffix(1);
    for (const std::string &known : names)
        if (!known.empty() && SameIgnoringCase(name, known))
            return true;
    // An IPv4 address: four dotted numbers; a name of digits and dots alone is
    // no host name, so the machine's answer for it decides.
    if (std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        return local(std::string(name));
    return false;
}

bool OriginAllowed(std::string_view origin, std::string_view host)
{
    constexpr std::string_view scheme = "http://";
    return !host.empty() && origin.size() == scheme.size() + host.size() && origin.substr(0, scheme.size()) == scheme
        && origin.substr(scheme.size()) == host;
}

Identity ReadIdentity(std::string_view reply)
{
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r'))
        reply.remove_suffix(1);
    std::string *fields[4];
    Identity identity;
    fields[0] = &identity.Manufacturer;
    fields[1] = &identity.Model;
    fields[2] = &identity.Serial;
    fields[3] = &identity.Firmware;
    // Each turn takes the text up to the next comma. Without one, the field takes all that is left
    // and the later fields stay empty: "A,B" fills Manufacturer and Model. Text after a fourth
    // comma is dropped.
    for (std::string *field : fields) {
        const std::size_t comma = reply.find(',');
        *field = std::string(reply.substr(0, comma));
        reply = comma == std::string_view::npos ? std::string_view() : reply.substr(comma + 1);
    }
    return identity;
}

std::vector<Resource> Resources(const std::vector<Listed> &listed, const std::string &host)
{
    std::vector<Resource> resources;
    for (const Listed &transport : listed) {
        const std::string port = std::to_string(transport.Port);
        std::string address;
        // The host goes in as it is given, so an IPv6 address must already have its brackets. A
        // transport that is none of the three named here gets the http address.
        if (transport.Transport == "raw")
            address = "TCPIP::" + host + "::" + port + "::SOCKET";
        else if (transport.Transport == "vxi11")
            address = "TCPIP::" + host + "::inst0::INSTR";
        else if (transport.Transport == "hislip")
            address = "TCPIP::" + host + (transport.Port == 4880 ? "::hislip0::INSTR" : "::hislip0," + port + "::INSTR");
        else
            address = "http://" + host + ':' + port + '/';
        resources.push_back({transport.Transport, address});
    }
    return resources;
}

std::string XmlEscaped(std::string_view text)
{
    std::string escaped;
    // A single pass over the input, so the ampersands of the entities it adds are not escaped
    // again.
    for (const char c : text)
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c;
        }
    return escaped;
}

std::string IdentificationXml(const Identity &identity, const std::vector<Resource> &resources)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<LXIDevice xmlns=\"http://www.lxistandard.org/InstrumentIdentification/1.0\">\n";
    // Only the value is escaped; the name goes in as it is, so it must be a valid element name.
    const auto element = [&xml](const char *name, std::string_view value) {
        xml += "  <";
        xml += name;
        xml += '>';
        xml += XmlEscaped(value);
        xml += "</";
        xml += name;
        xml += ">\n";
    };
    element("Manufacturer", identity.Manufacturer);
    element("Model", identity.Model);
    element("SerialNumber", identity.Serial);
    element("FirmwareRevision", identity.Firmware);
    for (const Resource &resource : resources) {
        xml += "  <Interface InterfaceType=\"LXI\" InterfaceName=\"" + XmlEscaped(resource.Transport) + "\">\n";
        xml += "    <InstrumentAddressString>" + XmlEscaped(resource.Address) + "</InstrumentAddressString>\n";
        xml += "  </Interface>\n";
    }
    xml += "</LXIDevice>\n";
    return xml;
}

std::optional<PageCommand> ReadPageMessage(std::string_view text)
{
    // With false as its third argument the parser returns a discarded value on bad JSON instead of
    // throwing.
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return std::nullopt;
    const auto type = message.find("type");
    const auto id = message.find("id");
    const auto command = message.find("text");
    // Each iterator is tested against end() before it is dereferenced, so the order matters. A
    // type that is not a string compares unequal to "scpi" and is refused too.
    if (type == message.end() || *type != "scpi" || id == message.end() || !(id->is_number() || id->is_string())
        || command == message.end() || !command->is_string())
        return std::nullopt;
    // The id stays JSON, so 7 goes back as 7 and "7" as "7".
    return PageCommand{*id, command->get<std::string>()};
}

namespace {

// Text a page is sent: bytes that are not UTF-8 (a reply may carry any
// byte) replaced rather than refused.
std::string Dumped(const nlohmann::json &message)
{
    // The -1 keeps the message on one line. The library's default error handler would throw on
    // bytes that are not UTF-8.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string HelloMessage(const Identity &identity, const std::string &host, const std::vector<std::string> &addresses,
                         const std::vector<Resource> &resources)
{
    // Made an array explicitly, so that no resources give [] and not null.
    nlohmann::json listed = nlohmann::json::array();
    for (const Resource &resource : resources)
        listed.push_back({{"transport", resource.Transport}, {"resource", resource.Address}});
    return Dumped({{"type", "hello"},
                   {"identity",
                    {{"manufacturer", identity.Manufacturer},
                     {"model", identity.Model},
                     {"serial", identity.Serial},
                     {"firmware", identity.Firmware}}},
                   {"host", host},
                   {"addresses", addresses},
                   {"resources", listed}});
}

std::string StateMessage(const PageState &state)
{
    // The library makes an object of braces whose elements are all pairs starting with a string,
    // and an array of others, so the two numbers of inputs and of outputs become arrays.
    return Dumped({{"type", "state"},
                   {"inputs", {state.Inputs[0], state.Inputs[1]}},
                   {"outputs", {state.Outputs[0], state.Outputs[1]}},
                   {"lock", state.Lock},
                   {"acquisition", state.Acquisition}});
}

std::string ReplyMessage(const nlohmann::json &id, std::string_view text, const std::vector<std::string> &errors)
{
    // Only line ends at the end go; those inside a reply of several lines stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return Dumped({{"type", "reply"}, {"id", id}, {"text", std::string(text)}, {"errors", errors}});
}

} // namespace server::web

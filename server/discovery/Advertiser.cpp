/*
 * Builds the TXT strings and the default instance name from the *IDN? fields, and tells whether a
 * text can serve as an instance name. DefaultName cuts its result to the same limit that
 * NameProblem enforces, and both count bytes, not characters. The functions share no state and can
 * be called in any order.
 */
#include "Advertiser.h"

namespace server::discovery {
namespace {

// The length of the text's longest beginning of at most `most` bytes that
// ends on a UTF-8 character's boundary.
std::size_t CutAt(const std::string &text, std::size_t most)
{
    if (text.size() <= most)
        return text.size();
    std::size_t end = most;
    // A byte of the form 10xxxxxx continues a character, so the cut moves back to that character's
    // first byte and drops it whole: with a two-byte character at bytes 62 and 63 and a limit of
    // 63, the result is 62.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

} // namespace

std::vector<std::string> InstrumentTxt(const scpi::IdentificationFields &fields)
{
    return {"txtvers=1", "Manufacturer=" + fields.Manufacturer, "Model=" + fields.Model,
            "SerialNumber=" + fields.SerialNumber, "FirmwareVersion=" + fields.FirmwareVersion};
}

std::string DefaultName(const scpi::IdentificationFields &fields, const std::string &host)
{
    std::string name = fields.Model + ' ' + fields.SerialNumber;
    const std::string shortHost = host.substr(0, host.find('.'));
    if (!shortHost.empty())
        name += " on " + shortHost;
    name.resize(CutAt(name, MostNameLength));
    return name;
}

std::string NameProblem(const std::string &name)
{
    if (name.empty())
        return "an mDNS name cannot be empty";
    if (name.size() > MostNameLength)
        return "an mDNS name has at most " + std::to_string(MostNameLength) + " bytes, this one "
               + std::to_string(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const auto lead = static_cast<unsigned char>(name[at]);
        if (lead < 0x20 || lead == 0x7F)
            return "an mDNS name cannot hold control characters";
        const std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                   : (lead & 0xF8) == 0xF0 ? 4 : 0;
        // 0xC0 and 0xC1 could only start overlong forms of ASCII characters. The size check has to
        // come before the loop below, which would otherwise read past the end of a name that stops
        // inside a character.
        if (length == 0 || (length == 2 && lead < 0xC2) || at + length > name.size())
            return "an mDNS name must be UTF-8";
        for (std::size_t next = at + 1; next < at + length; ++next)
            if ((static_cast<unsigned char>(name[next]) & 0xC0) != 0x80)
                return "an mDNS name must be UTF-8";
        at += length;
    }
    return {};
}

} // namespace server::discovery

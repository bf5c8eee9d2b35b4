// What mDNS advertises, without a responder: the instance's default name, the
// checks of a name given, and the TXT strings every service carries.
#include "Advertiser.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

namespace {

// The defaults let a row state only the fields it varies.
scpi::IdentificationFields Fields(const std::string &model = "KavroUSB", const std::string &serial = "0")
{
    return {"OstrelTest", model, serial, "1.0.0"};
}

} // namespace

TEST_CASE("the default name is the model, the serial number and the host's first label, within 63 bytes")
{
    using server::discovery::DefaultName;
    struct Row {
        std::string Case;
        scpi::IdentificationFields Fields;
        std::string Host;
        std::string Name;
    };
    // "KavroUSB 0 on " takes 14 bytes, so 49 of these 63 remain in the name.
    const std::string long63(63, 'h');
    const std::vector<Row> rows = {
        {"a plain host", Fields(), "benchpc", "KavroUSB 0 on benchpc"},
        {"a full domain name: its first label", Fields("KavroUSB", "7"), "benchpc.lab.example", "KavroUSB 7 on benchpc"},
        {"no host name", Fields(), "", "KavroUSB 0"},
        {"a long host: cut at 63 bytes", Fields(), long63, ("KavroUSB 0 on " + long63).substr(0, 63)},
        // 62 bytes, then a two-byte "é" whose second byte would be the 64th.
        {"cut at a character's boundary", Fields(), std::string(" ") + std::string(47, 'x') + "\xC3\xA9\xC3\xA9",
         "KavroUSB 0 on  " + std::string(47, 'x')},
    };
    for (const Row &row : rows) {
        CAPTURE(row.Case);
        const std::string name = DefaultName(row.Fields, row.Host);
        // In the boundary row 14 bytes of prefix, a space and 47 x make 62. The next character
        // needs bytes 63 and 64, so it is dropped whole and the name stays one byte under the
        // limit.
        CHECK(name == row.Name);
        CHECK(name.size() <= server::discovery::MostNameLength);
        // A default name must pass the same check as a name given; a cut inside a character would
        // fail it as not UTF-8.
        CHECK(server::discovery::NameProblem(name).empty());
    }
}

TEST_CASE("a name given is refused when empty, too long, with control characters or not UTF-8")
{
    struct Row {
        std::string Case;
        std::string Name;
        std::string Problem; // empty: taken
    };
    // The limit counts bytes, not characters: 59 letters and one four-byte character make 63 and
    // are taken. The literals are split before "fstand" because a hex escape takes every hex digit
    // that follows, and would swallow the f.
    const std::vector<Row> rows = {
        {"words", "Bench DIO", ""},
        {"UTF-8, a dot, a hash", "Pr\xC3\xBC" "fstand 3.1 #A", ""},
        {"63 bytes", std::string(63, 'n'), ""},
        {"a four-byte character at the end", std::string(59, 'n') + "\xF0\x9F\x94\x8C", ""},
        {"empty", "", "an mDNS name cannot be empty"},
        {"64 bytes", std::string(64, 'n'), "an mDNS name has at most 63 bytes, this one 64"},
        {"a tab", "a\tb", "an mDNS name cannot hold control characters"},
        {"DEL", "a\x7F", "an mDNS name cannot hold control characters"},
        {"a lone continuation byte", "a\x80", "an mDNS name must be UTF-8"},
        {"an overlong lead", "\xC0\xAF", "an mDNS name must be UTF-8"},
        {"a character cut short", "ab\xE2\x82", "an mDNS name must be UTF-8"},
        {"Latin-1", "Pr\xFC" "fstand", "an mDNS name must be UTF-8"},
    };
    for (const Row &row : rows) {
        CAPTURE(row.Case);
        CHECK(server::discovery::NameProblem(row.Name) == row.Problem);
    }
}

TEST_CASE("every service's TXT strings: txtvers=1 first, then the fields of *IDN?")
{
    // Comparing whole vectors fixes the order and the number of the strings as well as their text,
    // so a field added or moved fails here.
    CHECK(server::discovery::InstrumentTxt(Fields("KavroUSB", "3"))
          == std::vector<std::string>{"txtvers=1", "Manufacturer=OstrelTest", "Model=KavroUSB", "SerialNumber=3",
                                      "FirmwareVersion=1.0.0"});
}

// What the web page's server decides without a socket: the Host headers it
// answers (DNS rebinding refused), the Origin a WebSocket must come from, the
// identification document, the resource strings, and the page's messages.
// Also the error marks a page's replies are built from.
#include "FakeDevice.h"
#include "SessionHub.h"
#include "WebRules.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

using namespace server::web;

namespace {

// This machine for the Host check: named "bench", with 127.0.0.1, ::1 and
// 192.0.2.7 as its addresses.
bool Local(const std::string &address)
{
    // Compares the bare address. "[::1]:8080" is to be allowed, so HostAllowed has to take off the
    // brackets and the port before it asks.
    return address == "127.0.0.1" || address == "::1" || address == "192.0.2.7";
}

// Given in lower case, without port or final dot; "BENCH:8080" and "localhost.:8080" must still
// match, so the header is brought to this form and not the list.
const std::vector<std::string> Names = {"localhost", "bench"};

} // namespace

TEST_CASE("a Host header is answered when it names this machine")
{
    // A name must match as a whole: "bench.evil.example" begins with a known name and is still
    // refused. A port may be left out, but after a colon it must be a number from 1 to 65535, and
    // an IPv6 address needs its brackets.
    const struct {
        const char *Header;
        bool Allowed;
    } rows[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"localhost:8080", true},
        {"LocalHost", true},
        {"localhost.:8080", true},
        {"bench", true},
        {"bench:80", true},
        {"BENCH:8080", true},
        {"[::1]:8080", true},
        {"[::1]", true},
        {"192.0.2.7:8080", true},
        // DNS rebinding: a foreign name that resolves here, a foreign address.
        {"evil.example:8080", false},
        {"bench.evil.example", false},
        {"localhost.evil.example", false},
        {"203.0.113.5:8080", false},
        {"[2001:db8::1]:8080", false},
        // Malformed.
        {"", false},
        {":8080", false},
        {"localhost:", false},
        {"localhost:0", false},
        {"localhost:65536", false},
        {"localhost:80x", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[]:8080", false},
        {"local host", false},
        {"localhost:8080@evil.example", false},
        {"127.0.0.1/", false},
    };
    for (const auto &row : rows) {
        CAPTURE(row.Header);
        CHECK(HostAllowed(row.Header, Names, Local) == row.Allowed);
    }
}

TEST_CASE("a WebSocket is taken from this server's own page only")
{
    const struct {
        const char *Origin;
        const char *Host;
        bool Allowed;
    } rows[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"http://localhost:8080", "localhost:8080", true},
        {"http://[::1]:8080", "[::1]:8080", true},
        {"", "127.0.0.1:8080", false},                       // none
        {"null", "127.0.0.1:8080", false},                   // a file or sandbox
        {"http://evil.example", "127.0.0.1:8080", false},    // another site
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},  // another port
        {"http://127.0.0.1", "127.0.0.1:8080", false},
        {"https://127.0.0.1:8080", "127.0.0.1:8080", false}, // another scheme
        {"http://127.0.0.1:8080/", "127.0.0.1:8080", false},
        {"http://127.0.0.1:80800", "127.0.0.1:8080", false},
        {"http://", "", false},
    };
    for (const auto &row : rows) {
        CAPTURE(row.Origin);
        CHECK(OriginAllowed(row.Origin, row.Host) == row.Allowed);
    }
}

TEST_CASE("the resource strings of the transports that are on")
{
    // The HiSLIP port appears only when it is not 4880: the second entry gives "hislip0,4999". The
    // VXI-11 port, here 9010, is not part of its string, while the raw and web ports are.
    const std::vector<Resource> resources =
        Resources({{"raw", 5025}, {"vxi11", 9010}, {"hislip", 4880}, {"hislip", 4999}, {"web", 8080}}, "127.0.0.1");
    const std::vector<std::string> expected = {
        "TCPIP::127.0.0.1::5025::SOCKET", "TCPIP::127.0.0.1::inst0::INSTR", "TCPIP::127.0.0.1::hislip0::INSTR",
        "TCPIP::127.0.0.1::hislip0,4999::INSTR", "http://127.0.0.1:8080/"};
    // Stops on a wrong count, since the loop below would otherwise index past the end of the
    // shorter list.
    REQUIRE(resources.size() == expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        CHECK(resources[i].Address == expected[i]);
    // An IPv6 host is passed in with its brackets and goes into the string unchanged.
    CHECK(Resources({{"raw", 5025}}, "[::1]")[0].Address == "TCPIP::[::1]::5025::SOCKET");
}

TEST_CASE("the identification document: the four fields, one interface each, escaped")
{
    // The model holds the five characters that XML escapes, and the reply ends in a newline that
    // must not stay in the firmware field.
    const Identity identity = ReadIdentity("OstrelTest,Kavro<&>\"',17,1.0.0\n");
    CHECK(identity.Manufacturer == "OstrelTest");
    CHECK(identity.Model == "Kavro<&>\"'");
    CHECK(identity.Serial == "17");
    CHECK(identity.Firmware == "1.0.0");
    // The & in the second address checks that addresses are escaped as well as the identity's
    // fields.
    const std::string xml = IdentificationXml(identity, {{"raw", "TCPIP::h::5025::SOCKET"}, {"web", "http://h:1/?a&b"}});
    CHECK(xml.find("<Model>Kavro&lt;&amp;&gt;&quot;&apos;</Model>") != std::string::npos);
    CHECK(xml.find("<SerialNumber>17</SerialNumber>") != std::string::npos);
    CHECK(xml.find("<InstrumentAddressString>TCPIP::h::5025::SOCKET</InstrumentAddressString>") != std::string::npos);
    CHECK(xml.find("<InstrumentAddressString>http://h:1/?a&amp;b</InstrumentAddressString>") != std::string::npos);
    CHECK(xml.find("InterfaceName=\"web\"") != std::string::npos);

    // Fields the reply does not have are left empty; a short reply is not an error.
    const Identity shorter = ReadIdentity("OstrelTest,KavroUSB");
    CHECK(shorter.Model == "KavroUSB");
    CHECK(shorter.Serial.empty());
    CHECK(shorter.Firmware.empty());
}

TEST_CASE("what a page may send")
{
    // The id may be a number or a string but must be present, the members may come in any order,
    // and an empty text is still a command. One literal has the delimiter j because its channel
    // list contains a parenthesis followed by a quote, which would end a plain raw string.
    const struct {
        const char *Message;
        bool Taken;
        const char *Text;
    } rows[] = {
        {R"({"type":"scpi","id":1,"text":"*IDN?"})", true, "*IDN?"},
        {R"j({"text":"DIG:DATA #H00FF,(@1)","id":"a","type":"scpi"})j", true, "DIG:DATA #H00FF,(@1)"},
        {R"({"type":"scpi","id":2,"text":""})", true, ""},
        {R"({"type":"scpi","id":1,"text":"*IDN?"} trailing)", false, ""},
        {R"({"type":"scpi","id":1})", false, ""},
        {R"({"type":"scpi","text":"*IDN?"})", false, ""},
        {R"({"type":"scpi","id":[1],"text":"*IDN?"})", false, ""},
        {R"({"type":"scpi","id":1,"text":5})", false, ""},
        {R"({"type":"state","id":1,"text":"*IDN?"})", false, ""},
        {R"(["scpi",1,"*IDN?"])", false, ""},
        {R"(not json)", false, ""},
        {R"()", false, ""},
    };
    for (const auto &row : rows) {
        CAPTURE(row.Message);
        const auto command = ReadPageMessage(row.Message);
        // Must hold before the text is looked at: a refused message gives no command, so the Text
        // column of those rows is not used.
        REQUIRE(command.has_value() == row.Taken);
        if (command)
            CHECK(command->Text == row.Text);
    }
}

TEST_CASE("what a page is sent")
{
    // Only one input and one output word are set; the expected message shows the other two as 0.
    PageState state;
    state.Inputs[0] = 0xFFFF;
    state.Outputs[1] = 0x00FF;
    state.Lock = "127.0.0.1:40000";
    state.Acquisition = "running";
    // Both sides are parsed, so the order of the members and the spacing do not matter.
    CHECK(nlohmann::json::parse(StateMessage(state))
          == nlohmann::json::parse(R"({"type":"state","inputs":[65535,0],"outputs":[0,255],)"
                                   R"("lock":"127.0.0.1:40000","acquisition":"running"})"));
    // The reply's final newline is taken off: "1;2\n" is sent as "1;2".
    CHECK(nlohmann::json::parse(ReplyMessage(7, "1;2\n", {"-221,\"Settings conflict\""}))
          == nlohmann::json::parse(R"({"type":"reply","id":7,"text":"1;2","errors":["-221,\"Settings conflict\""]})"));
    // A reply may carry any byte: what is not UTF-8 is replaced, not refused.
    CHECK(nlohmann::json::parse(ReplyMessage(1, "\xff", {}))["text"] == "\xEF\xBF\xBD");
    const auto hello = nlohmann::json::parse(
        HelloMessage({"OstrelTest", "KavroUSB", "0", "1.0.0"}, "bench", {"127.0.0.1"}, {{"raw", "TCPIP::x::1::SOCKET"}}));
    CHECK(hello["identity"]["model"] == "KavroUSB");
    CHECK(hello["resources"][0]["resource"] == "TCPIP::x::1::SOCKET");
    CHECK(hello["addresses"] == nlohmann::json::array({"127.0.0.1"}));
}

TEST_CASE("the errors one message queued, left in the queue")
{
    asio::io_context io;
    testing::FakeDevice device;
    server::SessionHub hub(io, device, {"KavroUSB", "1.0.0"});
    // Declared before the session, so it is still there when the session is destroyed. Nothing
    // here waits for a wake, so it does nothing.
    struct : server::Peer {
        void Wake() override {}
    } peer;
    const auto session = hub.Open("page", peer);
    // Queued before the mark, so it must not be among the errors reported after it.
    session->Execute("BAD");
    // The mark lets a caller tell the errors of its own message from older ones without reading
    // the queue empty.
    const std::uint64_t mark = session->ErrorMark();
    session->Execute("WORSE");
    session->Execute("DIG:DATA? (@9)");
    const std::vector<std::string> errors = session->ErrorsSince(mark);
    // WORSE and the channel 9 query queued one error each; the one from BAD is left out.
    REQUIRE(errors.size() == 2);
    CHECK(errors[0].starts_with("-113,"));
    CHECK(session->ErrorsSince(session->ErrorMark()).empty());
    // Read by the message itself: only those still queued.
    const std::uint64_t before = session->ErrorMark();
    // Reads the oldest entry, the one from BAD. This message queued no error itself, so the next
    // line finds none.
    CHECK(session->Execute("SYST:ERR?").starts_with("-113,"));
    CHECK(session->ErrorsSince(before).empty());
    // Three errors were queued and one has been read. The count of 2 shows that ErrorsSince took
    // nothing out.
    CHECK(session->Execute("SYST:ERR:COUNT?") == "2\n");
    CHECK(session->Execute("SYST:ERR?").starts_with("-113,"));
    // The last entry comes from the missing channel and not from an unknown header, which shows
    // that the queue kept its order.
    CHECK(!session->Execute("SYST:ERR?").starts_with("-113,"));
}

#include "Serve.h"

#include "Exceptions.h"
#include "Lines.h"
#include "RawSocket.h"
#include "SelfTest.h"
#include "Server.h"
#include "System.h"

#include <CLI/CLI.hpp>
#include <asio.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#ifndef OSTREL_VERSION
#define OSTREL_VERSION "0"
#endif

namespace cli {
namespace {

using asio::ip::tcp;

// The port of SCPI over a raw socket, taken when --listen names none.
constexpr const char *DefaultPort = "5025";

struct ServeSettings {
    std::string Listen = "127.0.0.1:5025";
    unsigned MaxClients = 4;
};

// *TST?: selftest's loopback test of the linked and detected device, each
// faulty line as one fault. A stop request ends the test before its next
// pattern (or during its settling wait), with the outputs left as they were;
// the server is stopping, and the test judges no line.
scpi::SelfTestResult LoopbackTest(std::uint16_t leave)
{
    SelfTestSettings settings;
    settings.Leave = leave;
    const SelfTestOutcome outcome = cli::SelfTest(settings);
    if (!outcome.Succeeded)
        return server::Failed<scpi::SelfTestResult>(scpi::DeviceState::Failed, outcome.Sentence);
    if (outcome.Interrupted)
        return server::Failed<scpi::SelfTestResult>(scpi::DeviceState::Failed,
                                                    "Self-test stopped: the server is stopping.");
    scpi::SelfTestResult result;
    for (const LineVerdict &verdict : outcome.Verdicts)
        if (verdict.Kind != Verdict::Good)
            result.Faults.push_back({verdict.Line, LineName(verdict.Line) + ' ' + Describe(verdict, outcome.Patterns)});
    return result;
}

// Why the address cannot be listened on, as one sentence: the system's message
// without the full stop Windows' messages end with; a port in use in the same
// words on every system (Windows' message table may have none for it, and
// then Asio gives a placeholder: the error's number is said instead).
std::string CannotListen(const std::string &address, const asio::error_code &error)
{
    std::string reason = error == asio::error::address_in_use ? "Address already in use" : error.message();
    if (reason.rfind("asio.", 0) == 0)
        reason = "system error " + std::to_string(error.value());
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' '))
        reason.pop_back();
    return "Cannot listen on " + address + ": " + reason + '.';
}

// Whether the text is an IPv6 address, without brackets.
bool IsIpv6(const std::string &text)
{
    asio::error_code error;
    asio::ip::make_address_v6(text, error);
    return !error;
}

// What --listen names: "HOST:PORT", "[IPv6]:PORT", or a host alone ("0.0.0.0",
// "[::]", "::1") on port 5025. Gives why the text is none of these, or nothing.
// An IPv6 address without brackets is taken whole unless it could also be read
// as an address and a port ("::1:5025"), which needs the brackets to say which.
// A port alone ("5025") is refused rather than guessed: it does not say whether
// this machine alone or every network is meant.
std::optional<std::string> ParseListen(const std::string &text, std::string &host, std::string &port)
{
    const auto isPort = [](const std::string &digits) {
        return !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos
            && std::stoul(digits) <= 65535;
    };
    const std::string forms = "HOST[:PORT], such as 0.0.0.0, 127.0.0.1:5025 or [::1]:5025";
    port = DefaultPort;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':'))
            return "not " + forms + ": " + text;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size())
            port = text.substr(close + 2);
        if (!IsIpv6(host))
            return "not an IPv6 address in brackets: " + text;
    } else if (std::count(text.begin(), text.end(), ':') >= 2) {
        const std::size_t colon = text.rfind(':');
        const std::string before = text.substr(0, colon);
        if (!IsIpv6(text))
            return "not " + forms + " (an IPv6 address goes in brackets): " + text;
        if (isPort(text.substr(colon + 1)) && IsIpv6(before) && before.size() >= 2
            && before.compare(before.size() - 2, 2, "::") != 0)
            return "an address and a port, or an IPv6 address? Write [" + before + "]:" + text.substr(colon + 1)
                 + " or [" + text + "]: " + text;
        host = text;
    } else {
        const std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos)
            port = text.substr(colon + 1);
        if (colon == std::string::npos && isPort(text))
            return "a port alone: write 127.0.0.1:" + text + " (this machine) or 0.0.0.0:" + text
                 + " (every network): " + text;
    }
    if (host.empty() || !isPort(port))
        return "not " + forms + ": " + text;
    return std::nullopt;
}

int Serve(const ServeSettings &settings)
{
    std::string host, port;
    ParseListen(settings.Listen, host, port); // checked with the options
    const std::string where = (host.find(':') != std::string::npos ? '[' + host + ']' : host) + ':' + port;

    asio::io_context io;
    tcp::endpoint endpoint;
    {
        asio::error_code error;
        tcp::resolver resolver(io);
        const auto found = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, error);
        if (error || found.empty())
            return Fail(CannotListen(where, error));
        endpoint = found.begin()->endpoint();
    }

    try {
        os::CatchStopRequests();
    } catch (const core::EOutOfResources &error) {
        return Fail(error.Message);
    }
    Unlink unlink;
    if (auto failure = LinkAndDetect())
        return Fail(*failure);

    server::Server instrument(io, {"KavroUSB", OSTREL_VERSION}, LoopbackTest);
    std::unique_ptr<server::raw::RawSocket> raw;
    try {
        raw = std::make_unique<server::raw::RawSocket>(io, instrument, endpoint, settings.MaxClients);
    } catch (const asio::system_error &error) {
        return Fail(CannotListen(where, error.code()));
    }
    instrument.Add(std::move(raw));
    instrument.Run();
    return 0;
}

} // namespace

Command AddServe(CLI::App &program)
{
    CLI::App *serve = program.add_subcommand("serve", "Serve the device as a SCPI instrument on the network");
    const auto settings = std::make_shared<ServeSettings>();
    serve
        ->add_option("--listen", settings->Listen,
                     "HOST[:PORT] to listen on, port 5025 unless named: 127.0.0.1:5025\n"
                     "(default) takes connections from this machine only; 0.0.0.0 or [::]\n"
                     "from every network it is on")
        ->type_name("HOST[:PORT]")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                std::string host, port;
                return ParseListen(text, host, port).value_or("");
            },
            "", "address"));
    serve
        ->add_option("--max-clients", settings->MaxClients,
                     "Connections served at once, 4 (default); one more is closed at once")
        ->type_name("N")
        ->check(WholeNumber(1, 1000));
    return {serve, [settings] { return Serve(*settings); }};
}

} // namespace cli

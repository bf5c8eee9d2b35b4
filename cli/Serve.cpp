/*
 * Turns the serve options into a running instrument server. AddServe binds the options to a shared
 * ServeSettings, and Serve takes over once they are parsed. It resolves the listening address,
 * links and detects the device, then builds the raw socket, VXI-11, HiSLIP and web transports on
 * one io_context and one instrument. The ports the transports really listen on feed both the web
 * page's list and the mDNS advertisement. Only then does the instrument run, until it is stopped.
 * The order matters: each failure before that point returns one sentence, and the destructors undo
 * what was set up.
 */
#include "Serve.h"

#include "Address.h"
#include "Advertiser.h"
#include "Exceptions.h"
#include "HislipTransport.h"
#include "Lines.h"
#include "Log.h"
#include "RawSocket.h"
#include "SelfTest.h"
#include "Server.h"
#include "System.h"
#include "Vxi11.h"
#include "WebPage.h"

#include <CLI/CLI.hpp>
#include "Asio.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef OSTREL_VERSION
// Used when the build defines no version; it becomes part of the identity given to the server.
#define OSTREL_VERSION "0"
#endif

namespace cli {
namespace {

using asio::ip::tcp;

// The defaults hold for each option left out. The ports are plain unsigned here and narrowed to 16
// bits in Serve, which loses nothing because the option checks keep them at 65535 or less.
struct ServeSettings {
    std::string Listen = "127.0.0.1:5025";
    unsigned MaxClients = 4;
    unsigned Vxi11Port = 9010;
    bool NoVxi11 = false;
    unsigned HislipPort = 4880;
    bool NoHislip = false;
    unsigned WebPort = 8080;
    bool NoWeb = false;
    std::string MdnsName; // empty: discovery::DefaultName
    bool NoMdns = false;
};

// *TST?: selftest's loopback test of the linked and detected device, each
// faulty line as one fault. A stop request ends the test before its next
// pattern (or during its settling wait), with the outputs left as they were;
// the server is stopping, and the test judges no line.
scpi::SelfTestResult LoopbackTest(const scpi::PortWords &leave)
{
    // Only the final output value is set. The rest keeps the defaults of SelfTestSettings: 32
    // lines judged, 1 ms of settling, one pass.
    SelfTestSettings settings;
    settings.Leave = {{leave[0], leave[1]}};
    const SelfTestOutcome outcome = cli::SelfTest(settings);
    // Both early returns are needed: a failed test has no verdicts, and neither has one
    // interrupted in its only pass, so going on would return an empty fault list that reads as a
    // pass.
    if (!outcome.Succeeded)
        return server::Failed<scpi::SelfTestResult>(scpi::DeviceState::Failed, outcome.Sentence);
    if (outcome.Interrupted)
        return server::Failed<scpi::SelfTestResult>(scpi::DeviceState::Failed,
                                                    "Self-test stopped: the server is stopping.");
    scpi::SelfTestResult result;
    // A good line adds nothing, so an empty Faults means that every judged line passed. Each fault
    // carries the line's number and a text that starts with its name, such as w0_3.
    for (const LineVerdict &verdict : outcome.Verdicts)
        if (verdict.Kind != Verdict::Good)
            result.Faults.push_back({verdict.Line, LineName(verdict.Line) + ' ' + Describe(verdict, outcome.Patterns)});
    return result;
}

// Why the address cannot be listened on, as one sentence.
std::string CannotListen(const std::string &address, const boost::system::error_code &error)
{
    return "Cannot listen on " + address + ": " + server::BindReason(error) + '.';
}

// What mDNS advertises of the transports that listen: each one's DNS-SD
// service type and port.
// The transports that are on, by name (raw, vxi11, hislip, web), with the
// ports they listen on: what the page lists and what mDNS advertises.
std::vector<server::web::Listed> TransportsOn(const std::vector<std::unique_ptr<server::Transport>> &transports)
{
    // The kind of each transport is found by dynamic_cast, so a new transport class needs a branch
    // here or it is neither listed nor advertised. The port is asked of the transport, not taken
    // from the settings: with an option of 0 the system picks the port, and only the transport
    // knows it.
    std::vector<server::web::Listed> on;
    for (const auto &transport : transports) {
        if (const auto *raw = dynamic_cast<const server::raw::RawSocket *>(transport.get()))
            on.push_back({"raw", raw->Local().port()});
        else if (const auto *vxi11 = dynamic_cast<const server::vxi11::Vxi11 *>(transport.get()))
            on.push_back({"vxi11", vxi11->Core().port()});
        else if (const auto *hislip = dynamic_cast<const server::hislip::HislipTransport *>(transport.get()))
            on.push_back({"hislip", hislip->Local().port()});
        else if (const auto *web = dynamic_cast<const server::web::WebPage *>(transport.get()))
            on.push_back({"web", web->Local().port()});
    }
    return on;
}

// The DNS-SD services of the transports that are on: the web page as an LXI
// instrument's page and as a plain web site at its root.
std::vector<server::discovery::Service> AdvertisedServices(const std::vector<server::web::Listed> &on)
{
    std::vector<server::discovery::Service> services;
    for (const auto &[transport, port] : on) {
        const auto tcpPort = std::uint16_t(port);
        if (transport == "raw")
            services.push_back({"_scpi-raw._tcp", tcpPort, {}});
        else if (transport == "vxi11")
            services.push_back({"_vxi-11._tcp", tcpPort, {}});
        else if (transport == "hislip")
            services.push_back({"_hislip._tcp", tcpPort, {}});
        else if (transport == "web") {
            // One port gives two services here, so a server with all four transports on advertises
            // five.
            services.push_back({"_lxi._tcp", tcpPort, {}});
            services.push_back({"_http._tcp", tcpPort, {"path=/"}});
        }
    }
    return services;
}

// Returns the command's exit status. The locals are destroyed in reverse order: the advertiser
// goes first, then the instrument, then the link to the device, and the io_context they use last.
// Keep the declarations in this order.
int Serve(const ServeSettings &settings)
{
    const Address address = *ParseAddress(settings.Listen, AddressUse::Listen).Parsed; // checked with the options
    const std::string &where = address.Text;

    asio::io_context io;
    tcp::endpoint endpoint;
    {
        // The first endpoint found is the one used, even when a host name resolves to several. Its
        // address also serves the other transports, each with its own port.
        boost::system::error_code error;
        tcp::resolver resolver(io);
        const auto found = resolver.resolve(address.Host, address.Port, tcp::resolver::passive | tcp::resolver::numeric_service, error);
        if (error || found.empty())
            return Fail(CannotListen(where, error));
        endpoint = found.begin()->endpoint();
    }

    // Stop requests are caught before the device is linked, so that one arriving from here on can
    // end serve in an orderly way, through the destructors.
    try {
        os::CatchStopRequests();
    } catch (const core::EOutOfResources &error) {
        return Fail(error.Message);
    }
    // Declared before the link is tried, so its destructor also runs when LinkAndDetect fails or a
    // port below is in use.
    Unlink unlink;
    if (auto failure = LinkAndDetect())
        return Fail(*failure);

    // LoopbackTest is handed over as a callback; the server calls it for a self-test, with the
    // words to leave on the outputs.
    server::Server instrument(io, {"KavroUSB", OSTREL_VERSION}, LoopbackTest);
    // Every transport listens before any begins, so that a port in use
    // ends the command before a line says another one listens.
    std::vector<std::unique_ptr<server::Transport>> transports;
    // The constructor opens the listening socket and throws when it cannot. The client limit is
    // given to each transport separately, so it is not a total over them.
    try {
        transports.push_back(std::make_unique<server::raw::RawSocket>(io, instrument, endpoint, settings.MaxClients));
    } catch (const boost::system::system_error &error) {
        return Fail(CannotListen(where, error.code()));
    }
    if (!settings.NoVxi11) {
        // Same address as the raw socket, VXI-11's own port.
        const tcp::endpoint core(endpoint.address(), std::uint16_t(settings.Vxi11Port));
        try {
            transports.push_back(std::make_unique<server::vxi11::Vxi11>(io, instrument, core, settings.MaxClients, true));
        } catch (const boost::system::system_error &error) {
            // The sentence names both ports, as either can be the one in use: 9010 gives "and
            // 9011". With port 0 there is no known number to add.
            const std::string abort = core.port() == 0 ? "" : " and " + std::to_string(core.port() + 1);
            return Fail(CannotListen(server::EndpointText(core) + abort + " (VXI-11's core and abort channels)",
                                     error.code()));
        }
    }
    if (!settings.NoHislip) {
        const tcp::endpoint hislip(endpoint.address(), std::uint16_t(settings.HislipPort));
        try {
            // A HiSLIP client holds two connections, one synchronous and one asynchronous, so the
            // limit is doubled: 4 clients need 8.
            transports.push_back(
                std::make_unique<server::hislip::HislipTransport>(io, instrument, hislip, 2 * settings.MaxClients));
        } catch (const boost::system::system_error &error) {
            return Fail(CannotListen(server::EndpointText(hislip) + " (HiSLIP)", error.code()));
        }
    }
    if (!settings.NoWeb) {
        // The page lists the other transports that are on, with their ports.
        std::vector<server::web::Listed> listed = TransportsOn(transports);
        const tcp::endpoint web(endpoint.address(), std::uint16_t(settings.WebPort));
        try {
            // The list was taken before the page exists, so the page does not list itself. It is
            // set before the page joins the others, while its own type is still at hand.
            auto page = std::make_unique<server::web::WebPage>(io, instrument, instrument.Shared(), web, settings.MaxClients);
            page->List(std::move(listed));
            transports.push_back(std::move(page));
        } catch (const boost::system::system_error &error) {
            return Fail(CannotListen(server::EndpointText(web) + " (the web page)", error.code()));
        }
    }
    // This must come before the loop that moves the transports into the instrument: afterwards the
    // vector holds null pointers, and the list would be empty.
    const std::vector<server::discovery::Service> services = AdvertisedServices(TransportsOn(transports));
    for (auto &transport : transports)
        instrument.Add(std::move(transport));
    // Advertised once every transport listens; withdrawn when serve ends.
    std::unique_ptr<server::discovery::Advertiser> advertiser;
    if (!settings.NoMdns) {
        const scpi::IdentificationFields identity = instrument.Identification();
        boost::system::error_code noHost; // a name without the host then
        const std::string name = settings.MdnsName.empty()
                                     ? server::discovery::DefaultName(identity, asio::ip::host_name(noHost))
                                     : settings.MdnsName;
        // Without --no-mdns the pointer keeps the advertisement alive while the instrument runs;
        // with it, the pointer stays null.
        advertiser = server::discovery::Advertise(
            {name, endpoint.address(), server::discovery::InstrumentTxt(identity), services});
    }
    // Blocks until the server is stopped.
    instrument.Run();
    return 0;
}

} // namespace

// The settings are shared because the parser writes into them after this function has returned,
// and the command's action reads them later still.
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
            [](std::string &text) -> std::string { return ParseAddress(text, AddressUse::Listen).Why; },
            "", "address"));
    serve
        ->add_option("--max-clients", settings->MaxClients,
                     "Connections served at once, 4 (default); one more is closed at once")
        ->type_name("N")
        ->check(WholeNumber(1, 1000));
    // The limit is 65534, one below the highest port, because the abort channel takes the next
    // one.
    serve
        ->add_option("--vxi11-port", settings->Vxi11Port,
                     "TCP port of VXI-11's core channel on the --listen host, 9010\n"
                     "(default); its abort channel listens on the next one; 0: any\n"
                     "free port")
        ->type_name("PORT")
        ->check(WholeNumber(0, 65534));
    serve->add_flag("--no-vxi11", settings->NoVxi11, "Serve the raw socket only: no VXI-11, no portmapper");
    serve
        ->add_option("--hislip-port", settings->HislipPort,
                     "TCP port of HiSLIP's sync and async channels on the --listen\n"
                     "host, 4880 (default); 0: any free port")
        ->type_name("PORT")
        ->check(WholeNumber(0, 65535));
    serve->add_flag("--no-hislip", settings->NoHislip, "Serve no HiSLIP");
    serve
        ->add_option("--web-port", settings->WebPort,
                     "TCP port of the web page on the --listen host, 8080 (default);\n"
                     "0: any free port")
        ->type_name("PORT")
        ->check(WholeNumber(0, 65535));
    serve->add_flag("--no-web", settings->NoWeb, "Serve no web page");
    CLI::Option *noMdns = serve->add_flag("--no-mdns", settings->NoMdns, "Advertise nothing by mDNS / DNS-SD");
    // A name has no use without advertising, so giving both options is a usage error.
    serve
        ->add_option("--mdns-name", settings->MdnsName,
                     "The instance name mDNS advertises every service under, by default\n"
                     "the model, the serial number and the host: \"KavroUSB 0 on HOST\"")
        ->type_name("NAME")
        ->excludes(noMdns)
        ->check(CLI::Validator(
            [](std::string &text) -> std::string { return server::discovery::NameProblem(text); }, "", "name"));
    // The lambda's copy of the shared pointer keeps the settings alive until the command runs.
    return {serve, [settings] { return Serve(*settings); }};
}

} // namespace cli

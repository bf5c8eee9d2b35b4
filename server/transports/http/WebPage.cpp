#include "WebPage.h"

#include "Interfaces.h"
#include "Listening.h"
#include "Log.h"
#include "Outbox.h"
#include "PageFiles.h"
#include "System.h"
#include "Trace.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

namespace server::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Error = boost::system::error_code;
using Response = http::response<http::string_body>;

namespace {

// An address as a resource string and a URL write it: IPv6 in brackets.
std::string HostText(const asio::ip::address &address)
{
    return address.is_v6() ? '[' + address.to_string() + ']' : address.to_string();
}

// Whether the address is one of this machine's: a loopback one, or one of its
// interfaces' as the system lists them now. The unspecified address and the
// multicast ones are no machine's.
bool LocalAddress(const std::string &text)
{
    Error error;
    asio::ip::address address = asio::ip::make_address(text, error);
    if (error)
        return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_unspecified() || address.is_multicast())
        return false;
    if (address.is_loopback())
        return true;
    for (const std::string &listed : os::InterfaceAddresses()) {
        const asio::ip::address local = asio::ip::make_address(listed, error);
        if (!error && local == address)
            return true;
    }
    return false;
}

const char *ContentType(std::string_view path)
{
    if (path.ends_with(".html"))
        return "text/html; charset=utf-8";
    if (path.ends_with(".js"))
        return "text/javascript; charset=utf-8";
    if (path.ends_with(".css"))
        return "text/css; charset=utf-8";
    return "application/octet-stream";
}

} // namespace

// One HTTP connection: its requests read one after the other, each answered
// before the next is read, until the client closes, stays idle IdleTime or
// sends what is refused; or it becomes a page, handed to a PageSocket.
class Request final : public std::enable_shared_from_this<Request> {
public:
    Request(WebPage &owner, tcp::socket socket, std::string peer)
        : Owner(owner), Stream(std::move(socket)), Peer(std::move(peer))
    {
    }

    void Begin() { Read(); }
    void Close();

private:
    void Read();
    void Received(const Error &error);
    // Answers the request read; false when it became a page.
    void Answer(const http::request<http::string_body> &request);
    Response Made(const http::request<http::string_body> &request, http::status status, std::string body,
                  const char *type = "text/plain; charset=utf-8");
    // Sends the response (its header alone for HEAD), then reads the next
    // request or closes.
    void Send(Response response, bool thenClose);
    // A refusal that ends the connection: the request could not be read whole.
    void Refuse(http::status status, std::string sentence);
    Response Download(const http::request<http::string_body> &request, core::TraceFormat format);

    WebPage &Owner;
    beast::tcp_stream Stream;
    const std::string Peer;
    beast::flat_buffer Buffer;
    std::optional<http::request_parser<http::string_body>> Parser;
    bool HeadOnly = false; // the request answered is a HEAD
    bool Closed = false;
};

// One page: a session of its own over a WebSocket. Its commands run one at a
// time, each answered before the next runs; the socket is read all the while,
// so that the page's pongs keep it open and its going is seen while a command
// waits in *OPC? for an acquisition, and what the page sends meanwhile is held
// (at most MostHeld commands) and run in order once that one is answered.
// What it is sent is written in order, one message at a time.
class PageSocket final : public Peer, public std::enable_shared_from_this<PageSocket> {
public:
    PageSocket(WebPage &owner, beast::tcp_stream stream, std::string peer, std::string host)
        : Peer_(std::move(peer)), Host(std::move(host)), Owner(owner), Socket(std::move(stream))
    {
    }

    void Begin(http::request<http::string_body> request);
    void Close(const std::string &why = {});
    void Wake() override;
    // Sends the state unless it is the one sent last.
    void Show(const std::string &state);
    void Tell(std::string message) { Send(std::move(message)); }

    const std::string Peer_;
    const std::string Host; // the Host header it was opened with

private:
    void Read();
    void Received(const Error &error);
    void Run(PageCommand command);
    void Answer(const std::string &output);
    void Send(std::string message);
    void WriteNext();
    // Ends the WebSocket with a close frame carrying `code`, then the connection.
    void CloseWith(websocket::close_code code, const std::string &why);

    WebPage &Owner;
    websocket::stream<beast::tcp_stream> Socket;
    std::unique_ptr<PeerSession> Session;
    beast::flat_buffer In;
    std::deque<std::string> Out;
    std::size_t Waiting = 0; // bytes of Out
    bool Writing = false;
    bool Open = false;    // accepted, and not closing
    bool Closed = false;
    std::string Shown;    // the state sent last
    // The command that waits in *OPC? for the acquisition: its id, its output
    // so far and the error queue's mark before it.
    std::optional<PageCommand> Pending;
    std::string PendingOutput;
    std::uint64_t PendingMark = 0;
    std::deque<PageCommand> Held; // sent while Pending waits
    bool RunningHeld = false;     // Answer is running the held ones
};

// ---- Request

void Request::Close()
{
    if (Closed)
        return;
    Closed = true;
    Error ignored;
    Stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    Stream.socket().close(ignored);
    Owner.Forget(this);
}

void Request::Read()
{
    Parser.emplace();
    HeadOnly = false;
    Parser->header_limit(std::uint32_t(MostHeader));
    Parser->body_limit(MostBody);
    Stream.expires_after(IdleTime);
    http::async_read(Stream, Buffer, *Parser, [self = shared_from_this()](const Error &error, std::size_t) {
        self->Received(error);
    });
}

void Request::Received(const Error &error)
{
    if (Closed)
        return;
    if (error == http::error::header_limit)
        return Refuse(http::status::request_header_fields_too_large,
                      "The request's header is longer than " + std::to_string(MostHeader / 1024) + " KiB.");
    if (error == http::error::body_limit)
        return Refuse(http::status::payload_too_large,
                      "The request's body is longer than " + std::to_string(MostBody / 1024) + " KiB.");
    // The client closed, went idle, or the connection failed: nothing to answer.
    if (error == http::error::end_of_stream || error == http::error::partial_message || error == beast::error::timeout)
        return Close();
    if (error && error.category() == http::make_error_code(http::error::bad_target).category())
        return Refuse(http::status::bad_request, "The request is not HTTP/1.1: " + error.message() + '.');
    if (error)
        return Close();
    Answer(Parser->release());
}

Response Request::Made(const http::request<http::string_body> &request, http::status status, std::string body,
                       const char *type)
{
    Response response(status, request.version());
    response.set(http::field::server, "OstrelTest");
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set("X-Frame-Options", "DENY");
    // Only the page's own files, and its WebSocket on the host it came from.
    const std::string host(request[http::field::host]);
    response.set("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'"
                     + (host.empty() ? std::string() : " ws://" + host)
                     + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

void Request::Refuse(http::status status, std::string sentence)
{
    http::request<http::string_body> none;
    none.version(11);
    none.keep_alive(false);
    Send(Made(none, status, std::move(sentence) + '\n'), true);
}

void Request::Send(Response response, bool thenClose)
{
    struct Sending {
        Response Message;
        http::response_serializer<http::string_body> Writer{Message};
        explicit Sending(Response message) : Message(std::move(message)) {}
    };
    const auto kept = std::make_shared<Sending>(std::move(response));
    const bool close = thenClose || kept->Message.need_eof();
    const auto sent = [self = shared_from_this(), kept, close](const Error &error, std::size_t) {
        if (self->Closed)
            return;
        if (error || close)
            return self->Close();
        self->Read();
    };
    Stream.expires_after(IdleTime);
    // HEAD: the length of what GET would send, and nothing of it.
    if (HeadOnly)
        http::async_write_header(Stream, kept->Writer, sent);
    else
        http::async_write(Stream, kept->Writer, sent);
}

Response Request::Download(const http::request<http::string_body> &request, core::TraceFormat format)
{
    scpi::Device &device = Owner.Shared.Dev;
    const scpi::AcquisitionState state = device.Acquisition();
    // A run under way has only part of its samples: it is not offered as if
    // whole.
    if (state.Running)
        return Made(request, http::status::conflict,
                    "An acquisition is running: download it once it is done (*OPC?).\n");
    if (state.Count == 0)
        return Made(request, http::status::not_found,
                    state.Run == 0 ? "No acquisition has been made: start one (INIT) first.\n"
                                   : "The last acquisition kept no samples.\n");
    // A run that waited for its trigger marks it on a wire of its own, as
    // watch --trigger does; one that started at once has none.
    const bool marked = format == core::TraceFormat::Vcd && state.Armed && state.Triggered;
    const auto writer = core::MakeTraceWriter(format, Owner.Shared.Identification.Version, false, marked);
    std::string body;
    writer->Begin(body);
    std::int64_t last = 0;
    std::int64_t step = 1;
    std::size_t at = 0;
    while (at < state.Count) {
        const std::size_t taken = device.Samples(at, 4096, [&](const scpi::SampleColumns &columns) {
            for (std::size_t i = 0; i < columns.size(); ++i) {
                if (marked && at + i == state.TriggerIndex)
                    writer->Trigger();
                const KavroPortBuffer words{{std::uint16_t(columns.Inputs[i] & 0xFFFF),
                                             std::uint16_t(columns.Inputs[i] >> 16)}};
                const auto time = std::int64_t(columns.Microseconds[i]);
                if (at + i > 0 && time > last)
                    step = time - last;
                last = time;
                writer->Sample(body, time, words);
            }
        });
        if (taken == 0)
            break;
        at += taken;
    }
    // The last sample lasts an interval, as each before it.
    writer->End(body, last + step);
    const bool csv = format == core::TraceFormat::Csv;
    Response response = Made(request, http::status::ok, std::move(body), csv ? "text/csv; charset=utf-8" : "text/plain; charset=utf-8");
    response.set(http::field::content_disposition,
                 std::string("attachment; filename=\"acquisition.") + (csv ? "csv" : "vcd") + '"');
    return response;
}

void Request::Answer(const http::request<http::string_body> &request)
{
    HeadOnly = request.method() == http::verb::head;
    const std::string host(request[http::field::host]);
    if (host.empty())
        return Send(Made(request, http::status::bad_request, "The request names no host (Host).\n"), true);
    if (!Owner.HostAllowed(host))
        return Send(Made(request, http::status::misdirected_request,
                         "This server answers to this machine's names and addresses only, not to " + host + ".\n"),
                    true);
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(request)) {
        if (path != "/ws")
            return Send(Made(request, http::status::not_found, "No WebSocket at " + path + ": it is at /ws.\n"), true);
        const std::string origin(request[http::field::origin]);
        if (!OriginAllowed(origin, host))
            return Send(Made(request, http::status::forbidden,
                             "A WebSocket is opened by this server's own page only (Origin http://" + host + ").\n"),
                        true);
        if (!Owner.PageRoom()) {
            Log("Web page from " + Peer + " refused: " + std::to_string(Owner.MostPages()) + " pages already.");
            return Send(Made(request, http::status::service_unavailable,
                             std::to_string(Owner.MostPages()) + " pages are open already: close one.\n"),
                        true);
        }
        Stream.expires_never();
        auto page = std::make_shared<PageSocket>(Owner, std::move(Stream), Peer, host);
        Closed = true; // the connection is the page's now
        Owner.Forget(this);
        Owner.Add(page);
        page->Begin(request);
        return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        Response refused = Made(request, http::status::method_not_allowed,
                                "Only GET and HEAD are taken: the page changes the instrument over its WebSocket.\n");
        refused.set(http::field::allow, "GET, HEAD");
        return Send(std::move(refused), false);
    }
    if (path == "/lxi") {
        Response moved = Made(request, http::status::moved_permanently, "Moved to /.\n");
        moved.set(http::field::location, "/");
        return Send(std::move(moved), false);
    }
    if (path == "/lxi/identification") {
        const std::optional<HostHeader> named = ReadHost(host);
        const std::string shown = named->Bracketed ? '[' + named->Name + ']' : named->Name;
        return Send(Made(request, http::status::ok,
                         IdentificationXml(Owner.Identification(), Owner.ResourcesFor(shown)), "text/xml"),
                    false);
    }
    if (path == "/acquisition.csv")
        return Send(Download(request, core::TraceFormat::Csv), false);
    if (path == "/acquisition.vcd")
        return Send(Download(request, core::TraceFormat::Vcd), false);
    const auto &files = PageFiles();
    const auto file = files.find(path == "/" ? "/index.html" : path);
    if (file == files.end())
        return Send(Made(request, http::status::not_found, "Nothing here: the page is at /.\n"), false);
    Send(Made(request, http::status::ok, std::string(file->second), ContentType(file->first)), false);
}

// ---- PageSocket

void PageSocket::Begin(http::request<http::string_body> request)
{
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = IdleTime;
    timeouts.idle_timeout = IdleTime; // pinged half way, closed when the ping goes unanswered
    timeouts.keep_alive_pings = true;
    Socket.set_option(timeouts);
    Socket.read_message_max(MostMessage);
    Socket.set_option(websocket::stream_base::decorator([](websocket::response_type &response) {
        response.set(http::field::server, "OstrelTest");
    }));
    const auto kept = std::make_shared<http::request<http::string_body>>(std::move(request));
    Socket.async_accept(*kept, [self = shared_from_this(), kept](const Error &error) {
        if (self->Closed)
            return;
        if (error)
            return self->Close();
        self->Open = true;
        self->Session = self->Owner.Instruments.Open(self->Peer_, *self);
        Log("Web page from " + self->Peer_ + " opened.");
        self->Owner.Opened(*self);
        self->Read();
    });
}

void PageSocket::Close(const std::string &why)
{
    if (Closed)
        return;
    const bool logged = Session != nullptr;
    Closed = true;
    Open = false;
    Error ignored;
    beast::get_lowest_layer(Socket).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(Socket).socket().close(ignored);
    if (logged)
        Log("Web page from " + Peer_ + " closed" + (why.empty() ? "." : ": " + why));
    Owner.Forget(this); // the session, and the lock it may hold, end with the last handler
}

void PageSocket::CloseWith(websocket::close_code code, const std::string &why)
{
    if (!Open)
        return;
    Open = false; // nothing more is read or sent
    Socket.async_close(websocket::close_reason(code, why), [self = shared_from_this(), why](const Error &) {
        self->Close(why);
    });
}

void PageSocket::Read()
{
    Socket.async_read(In, [self = shared_from_this()](const Error &error, std::size_t) { self->Received(error); });
}

void PageSocket::Received(const Error &error)
{
    if (Closed)
        return;
    if (error == websocket::error::message_too_big) {
        // The stream has sent its close frame (1009) by itself: the page's
        // answer to it is awaited, so that the frame is not lost to a reset.
        Open = false;
        const std::string why = "a message longer than " + std::to_string(MostMessage / 1024) + " KiB.";
        Socket.async_read(In, [self = shared_from_this(), why](const Error &, std::size_t) { self->Close(why); });
        return;
    }
    if (error)
        return Close();
    if (!Open)
        return;
    const std::string text = beast::buffers_to_string(In.data());
    In.consume(In.size());
    std::optional<PageCommand> command;
    if (Socket.got_text())
        command = ReadPageMessage(text);
    if (!command)
        return CloseWith(websocket::close_code::policy_error, "not a command of the page (JSON of type scpi).");
    if (Pending) {
        if (Held.size() >= MostHeld)
            return CloseWith(websocket::close_code::policy_error,
                             "more than " + std::to_string(MostHeld) + " commands sent while one waits.");
        Held.push_back(std::move(*command));
    } else {
        Run(std::move(*command));
    }
    if (Open)
        Read();
}

void PageSocket::Run(PageCommand command)
{
    std::string_view text = command.Text;
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    PendingMark = Session->ErrorMark();
    std::string output = Session->Execute(text);
    // Once a stop is requested nothing more is sent: the server is closing.
    if (os::StopRequested() || Closed)
        return;
    if (Session->Waiting()) {
        // *OPC? or *WAI waits for the acquisition: answered once woken.
        Pending = std::move(command);
        PendingOutput = std::move(output);
        return;
    }
    Pending = std::move(command);
    PendingOutput.clear();
    Answer(output);
}

// Sends the reply to the pending command, then runs the commands held while
// it waited, in order, until one waits in its turn.
void PageSocket::Answer(const std::string &output)
{
    Send(ReplyMessage(Pending->Id, PendingOutput + output, Session->ErrorsSince(PendingMark)));
    Pending.reset();
    PendingOutput.clear();
    if (RunningHeld)
        return; // the loop below, further up, goes on
    RunningHeld = true;
    while (Open && !Pending && !Held.empty()) {
        PageCommand next = std::move(Held.front());
        Held.pop_front();
        Run(std::move(next));
    }
    RunningHeld = false;
}

void PageSocket::Wake()
{
    const std::shared_ptr<PageSocket> self = shared_from_this();
    if (!Open || !Pending || !Session->Waiting())
        return;
    std::string output = Session->Continue();
    if (os::StopRequested() || !Open)
        return;
    if (Session->Waiting()) {
        PendingOutput += output;
        return;
    }
    Answer(output);
}

void PageSocket::Show(const std::string &state)
{
    if (!Open || state == Shown)
        return;
    Shown = state;
    Send(state);
}

void PageSocket::Send(std::string message)
{
    if (!Open)
        return;
    if (Waiting > 0 && Waiting + message.size() > MostUnread)
        return Close("its messages went unread (" + std::to_string(Waiting) + " bytes waiting).");
    Waiting += message.size();
    Out.push_back(std::move(message));
    if (!Writing)
        WriteNext();
}

void PageSocket::WriteNext()
{
    if (Out.empty() || Closed) {
        Writing = false;
        return;
    }
    Writing = true;
    Socket.text(true);
    Socket.async_write(asio::buffer(Out.front()), [self = shared_from_this()](const Error &error, std::size_t) {
        if (self->Closed)
            return;
        if (error)
            return self->Close();
        self->Waiting -= self->Out.front().size();
        self->Out.pop_front();
        self->WriteNext();
    });
}

// ---- WebPage

WebPage::WebPage(asio::io_context &io, Sessions &sessions, scpi::Instrument &instrument, const tcp::endpoint &endpoint,
                 unsigned most)
    : Io(io), Instruments(sessions), Shared(instrument), Acceptor(io), Retry(io), Polling(io), Most(most)
{
    Listen(Acceptor, endpoint);
}

WebPage::~WebPage() = default;

void WebPage::List(std::vector<Listed> others)
{
    Listing = std::move(others);
}

void WebPage::Begin()
{
    const tcp::endpoint local = Local();
    Listing.push_back({"web", local.port()});
    Names = {"localhost"};
    Error error;
    const std::string name = asio::ip::host_name(error);
    if (!error && !name.empty())
        Names.push_back(name);
    // The addresses a page lists: the one listened on, or on every network
    // the loopback ones and those of the host name.
    if (!local.address().is_unspecified())
        Addresses.push_back(local.address().to_string());
    else {
        Addresses.push_back("127.0.0.1");
        if (local.address().is_v6())
            Addresses.push_back("::1");
        tcp::resolver resolver(Io);
        for (const auto &found : resolver.resolve(name, "", error)) {
            std::string address = found.endpoint().address().to_string();
            if (!error && std::find(Addresses.begin(), Addresses.end(), address) == Addresses.end())
                Addresses.push_back(std::move(address));
        }
    }
    {
        const std::unique_ptr<PeerSession> session = Instruments.Open("web page", *this);
        Identified = ReadIdentity(session->Execute("*IDN?"));
    }
    Accept();
    Log("Web page at http://" + EndpointText(local) + "/.");
    WarnIfOpen(local);
}

bool WebPage::HostAllowed(const std::string &host) const
{
    const asio::ip::address listened = Acceptor.local_endpoint().address();
    return web::HostAllowed(host, Names, [&listened](const std::string &address) {
        Error error;
        const asio::ip::address named = asio::ip::make_address(address, error);
        return (!error && named == listened && !listened.is_unspecified()) || LocalAddress(address);
    });
}

std::vector<Resource> WebPage::ResourcesFor(const std::string &host) const
{
    const asio::ip::address listened = Acceptor.local_endpoint().address();
    return Resources(Listing, listened.is_unspecified() ? host : HostText(listened));
}

std::string WebPage::HelloFor(const std::string &host) const
{
    const std::optional<HostHeader> named = ReadHost(host);
    const std::string shown = !named ? host : named->Bracketed ? '[' + named->Name + ']' : named->Name;
    return HelloMessage(Identified, Names.back(), Addresses, ResourcesFor(shown));
}

void WebPage::Accept()
{
    AcceptEach(Acceptor, Retry, [this](tcp::socket socket, const std::string &peer) {
        if (Requests.Size() + Pages.Size() >= 4 * std::size_t(Most)) {
            Log("Web connection from " + peer + " refused: " + std::to_string(4 * Most) + " connections already.");
            Error ignored;
            socket.close(ignored);
            return;
        }
        const auto request = std::make_shared<Request>(*this, std::move(socket), peer);
        Requests.Add(request);
        request->Begin();
    });
}

void WebPage::Opened(PageSocket &page)
{
    page.Tell(HelloFor(page.Host));
    if (!Polled) {
        Polled = true;
        Polling.expires_after(std::chrono::milliseconds(0));
        Poll();
    }
}

void WebPage::Forget(PageSocket *page)
{
    Pages.Forget(page);
}

PageState WebPage::ReadState()
{
    scpi::Device &device = Shared.Dev;
    const scpi::AcquisitionState acquisition = device.Acquisition();
    PageState state = Last;
    // While an acquisition samples, its latest sample is the inputs: the
    // pages read nothing of the device then, and never delay a sample. Before
    // its trigger, with no sample kept, they read through the same
    // one-call-at-a-time boundary, where the sampler goes first.
    bool sampled = false;
    if (acquisition.Running && acquisition.Count > 0)
        sampled = device.Samples(acquisition.Count - 1, 1, [&state](const scpi::SampleColumns &columns) {
            state.Inputs[0] = std::uint16_t(columns.Inputs[0] & 0xFFFF);
            state.Inputs[1] = std::uint16_t(columns.Inputs[0] >> 16);
        }) == 1;
    if (!sampled) {
        const scpi::WordsReading reading = device.Read();
        if (reading.Succeeded()) {
            state.Inputs[0] = reading.Words[0];
            state.Inputs[1] = reading.Words[1];
        }
    }
    const scpi::PortWords written = Shared.LastWritten().value_or(scpi::PortWords{0, 0});
    state.Outputs[0] = written[0];
    state.Outputs[1] = written[1];
    state.Lock = Shared.LockOwner();
    state.Acquisition = acquisition.Running ? "running" : acquisition.Count > 0 ? "done" : "idle";
    return state;
}

void WebPage::Poll()
{
    if (Pages.Size() == 0 || !Acceptor.is_open()) {
        Polled = false;
        return;
    }
    Last = ReadState();
    const std::string message = StateMessage(Last);
    Pages.CloseEvery([&message](PageSocket &page) { page.Show(message); });
    Polling.expires_at(Polling.expiry() + StateRate);
    if (Polling.expiry() < std::chrono::steady_clock::now())
        Polling.expires_after(StateRate);
    Polling.async_wait([this](const Error &error) {
        if (!error)
            Poll();
        else
            Polled = false;
    });
}

void WebPage::Stop()
{
    Error ignored;
    Acceptor.close(ignored);
    Retry.cancel();
    Polling.cancel();
    Requests.CloseEvery([](Request &request) { request.Close(); });
    Pages.CloseEvery([](PageSocket &page) { page.Close(); });
}

} // namespace server::web

// The ends of the instrument server's round-trip benchmark
// (bench/serve_bench.py), so that nothing but the network, the event loop and
// the server's own work is measured:
//   serve_roundtrip echo              a bare TCP echo server on a free port of
//                                     127.0.0.1 (plain sockets, a blocking thread
//                                     per client); prints the port, serves until killed
//   serve_roundtrip hislip-echo       the same over HiSLIP: sessions of a sync and
//                                     an async channel, each Data or DataEnd sent
//                                     back as it came, with its message id
//   serve_roundtrip loop-echo         the echo on the server's event loop: one Asio
//                                     thread, the server's socket options, each
//                                     chunk read written back as the server writes
//                                     a reply while it reads on
//   serve_roundtrip client PORT N MSG sends MSG and a LF, reads one line back, N
//                                     times; prints every round trip in microseconds
//   serve_roundtrip vxi11 PORT N MSG  the same over VXI-11's core channel on PORT:
//                                     a link to inst0, then for each round trip a
//                                     device_write of MSG and a LF (END) and
//                                     device_reads until the reply's END, each
//                                     call's record made once beforehand
//   serve_roundtrip hislip PORT N MSG the same over HiSLIP on PORT: a session
//                                     (Initialize on the sync channel,
//                                     AsyncInitialize on the async one), then for
//                                     each round trip a DataEnd of MSG and a LF,
//                                     and Data messages read until the DataEnd
//                                     that answers it, with the message codec of
//                                     the server (Hislip.h)
#include "Hislip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Asio.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

void NoDelay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listener on a free port of 127.0.0.1, its port printed; -1, said, when
// it cannot be made.
int ListenLoopback(const char *who)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 16) != 0
        || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror(who);
        return -1;
    }
    std::printf("%u\n", unsigned(ntohs(address.sin_port)));
    std::fflush(stdout);
    return listener;
}

// Each client on a thread of its own, `serve` given its socket (Nagle's
// algorithm off), which is closed when it returns.
template <typename Serve> int ServeEach(int listener, Serve serve)
{
    if (listener < 0)
        return 1;
    while (true) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        NoDelay(client);
        std::thread([client, serve] {
            serve(client);
            close(client);
        }).detach();
    }
}

int Echo()
{
    return ServeEach(ListenLoopback("echo"), [](int client) {
        char buffer[65536];
        ssize_t got;
        while ((got = read(client, buffer, sizeof buffer)) > 0)
            if (write(client, buffer, std::size_t(got)) != got)
                break;
    });
}

// One client of the loop's echo: what it reads goes out in one write, in
// order, while the next read is already waiting, as the server's connections do.
class EchoConnection : public std::enable_shared_from_this<EchoConnection> {
public:
    explicit EchoConnection(asio::ip::tcp::socket socket) : Socket(std::move(socket)) {}

    void ReadSome()
    {
        Socket.async_read_some(asio::buffer(Buffer), [self = shared_from_this()](const boost::system::error_code &error,
                                                                               std::size_t bytes) {
            if (error)
                return;
            self->Outbox.emplace_back(self->Buffer.data(), bytes);
            if (self->Outbox.size() == 1)
                self->WriteNext();
            self->ReadSome();
        });
    }

private:
    void WriteNext()
    {
        asio::async_write(Socket, asio::buffer(Outbox.front()),
                          [self = shared_from_this()](const boost::system::error_code &error, std::size_t) {
                              if (error)
                                  return;
                              self->Outbox.pop_front();
                              if (!self->Outbox.empty())
                                  self->WriteNext();
                          });
    }

    asio::ip::tcp::socket Socket;
    std::array<char, 4096> Buffer{};
    std::deque<std::string> Outbox;
};

void AcceptEchoes(asio::ip::tcp::acceptor &acceptor)
{
    acceptor.async_accept([&acceptor](const boost::system::error_code &error, asio::ip::tcp::socket socket) {
        if (!error) {
            boost::system::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            socket.set_option(asio::socket_base::keep_alive(true), ignored);
            std::make_shared<EchoConnection>(std::move(socket))->ReadSome();
        }
        AcceptEchoes(acceptor);
    });
}

int LoopEcho()
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    std::printf("%u\n", unsigned(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    AcceptEchoes(acceptor);
    io.run();
    return 0;
}

// A connection to the port of 127.0.0.1, Nagle's algorithm off; -1, said,
// when it cannot be made.
int ConnectLoopback(unsigned port, const char *who)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::perror(who);
        close(fd);
        return -1;
    }
    NoDelay(fd);
    return fd;
}

// Every round trip in tenths of a microsecond, printed as microseconds, so
// that loopback's few microseconds keep their digits.
void PrintTrips(const std::vector<long> &tenths)
{
    for (const long tenth : tenths)
        std::printf("%ld.%ld\n", tenth / 10, tenth % 10);
}

int Client(unsigned port, long trips, const std::string &message)
{
    const int fd = ConnectLoopback(port, "client");
    if (fd < 0)
        return 1;
    const std::string line = message + '\n';
    std::vector<long> micros;
    micros.reserve(std::size_t(trips));
    char buffer[65536];
    for (long trip = 0; trip < trips; ++trip) {
        const auto start = std::chrono::steady_clock::now();
        if (write(fd, line.data(), line.size()) != ssize_t(line.size()))
            return 1;
        for (bool ended = false; !ended;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                return 1;
            ended = std::memchr(buffer, '\n', std::size_t(got)) != nullptr;
        }
        micros.push_back(long(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start).count() / 100));
    }
    PrintTrips(micros);
    close(fd);
    return 0;
}

// XDR's big-endian words.
void Word(std::string &out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((value >> shift) & 0xFF);
}

std::uint32_t WordAt(const std::string &in, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | std::uint8_t(in[at + i]);
    return value;
}

// A core-channel call as one record: header (AUTH_NONE), then `arguments`.
std::string CoreCall(std::uint32_t xid, std::uint32_t procedure, const std::string &arguments)
{
    std::string body;
    for (const std::uint32_t word : {xid, 0U, 2U, 0x0607AFU, 1U, procedure, 0U, 0U, 0U, 0U})
        Word(body, word);
    body += arguments;
    std::string record;
    Word(record, 0x80000000U | std::uint32_t(body.size()));
    return record + body;
}

std::string Opaque(const std::string &bytes)
{
    std::string out;
    Word(out, std::uint32_t(bytes.size()));
    out += bytes;
    out.append((4 - bytes.size() % 4) % 4, '\0');
    return out;
}

// One record's body, read whole.
bool ReadRecord(int fd, std::string &body)
{
    body.clear();
    for (bool last = false; !last;) {
        std::string mark(4, '\0');
        for (std::size_t got = 0; got < 4;) {
            const ssize_t n = read(fd, mark.data() + got, 4 - got);
            if (n <= 0)
                return false;
            got += std::size_t(n);
        }
        const std::uint32_t word = WordAt(mark, 0);
        last = (word & 0x80000000U) != 0;
        const std::size_t size = word & 0x7FFFFFFFU;
        const std::size_t start = body.size();
        body.resize(start + size);
        for (std::size_t got = 0; got < size;) {
            const ssize_t n = read(fd, body.data() + start + got, size - got);
            if (n <= 0)
                return false;
            got += std::size_t(n);
        }
    }
    return true;
}

bool WriteAll(int fd, const std::string &bytes)
{
    return write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

int Vxi11Client(unsigned port, long trips, const std::string &message)
{
    const int fd = ConnectLoopback(port, "vxi11");
    if (fd < 0)
        return 1;
    std::string arguments;
    for (const std::uint32_t word : {1U, 0U, 0U})
        Word(arguments, word); // clientId, lockDevice, lock_timeout
    std::string reply;
    // The reply: xid, REPLY, MSG_ACCEPTED, verifier (flavour, length 0), SUCCESS, then the results.
    constexpr std::size_t results = 24;
    if (!WriteAll(fd, CoreCall(1, 10, arguments + Opaque("inst0"))) || !ReadRecord(fd, reply)
        || reply.size() < results + 8 || WordAt(reply, results) != 0) {
        std::fprintf(stderr, "vxi11: create_link failed\n");
        return 1;
    }
    const std::uint32_t link = WordAt(reply, results + 4);
    std::string writing;
    for (const std::uint32_t word : {link, 10000U, 0U, 8U}) // link, io_timeout, lock_timeout, END
        Word(writing, word);
    std::string reading;
    for (const std::uint32_t word : {link, 65536U, 10000U, 0U, 0U, 0U}) // requestSize, io_timeout, ..., termChar
        Word(reading, word);
    const std::string write = CoreCall(2, 11, writing + Opaque(message + '\n'));
    const std::string read = CoreCall(3, 12, reading);

    std::vector<long> micros;
    micros.reserve(std::size_t(trips));
    for (long trip = 0; trip < trips; ++trip) {
        const auto start = std::chrono::steady_clock::now();
        if (!WriteAll(fd, write) || !ReadRecord(fd, reply))
            return 1;
        for (bool ended = false; !ended;) {
            if (!WriteAll(fd, read) || !ReadRecord(fd, reply) || reply.size() < results + 12
                || WordAt(reply, results) != 0)
                return 1;
            ended = (WordAt(reply, results + 4) & 4U) != 0; // the reason END
        }
        micros.push_back(long(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start).count() / 100));
    }
    PrintTrips(micros);
    close(fd);
    return 0;
}

// Reads from the channel until at least one more whole message is appended
// to `messages`; false when the connection ends or its stream is no HiSLIP.
bool ReadMessages(int fd, hislip::MessageAssembler &assembler, std::vector<hislip::Message> &messages)
{
    char buffer[65536];
    for (const std::size_t had = messages.size(); messages.size() == had;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0 || !assembler.Feed(std::string_view(buffer, std::size_t(got)), messages))
            return false;
    }
    return true;
}

// The first message from the channel, which must be of the type given.
bool Expect(int fd, hislip::MessageAssembler &assembler, hislip::MessageType type, hislip::Message &message)
{
    std::vector<hislip::Message> messages;
    if (!ReadMessages(fd, assembler, messages) || messages.front().Type() != type)
        return false;
    message = std::move(messages.front());
    return true;
}

// The bare HiSLIP echo: no instrument, only what a VISA client needs to open
// a session and to have each message answered, all it answers to the
// messages of one read sent in one write. Its session ids count up.
int HislipEcho()
{
    using hislip::MessageType;
    static std::atomic<std::uint16_t> sessions{0};
    return ServeEach(ListenLoopback("hislip-echo"), [](int client) {
        hislip::MessageAssembler assembler(1024 * 1024);
        std::vector<hislip::Message> messages;
        std::string out;
        for (;;) {
            messages.clear();
            if (!ReadMessages(client, assembler, messages))
                return;
            out.clear();
            for (const hislip::Message &message : messages) {
                switch (message.Type()) {
                case MessageType::Initialize:
                    hislip::AppendMessage(out, MessageType::InitializeResponse, 0,
                                          hislip::InitializeResponseParameter(hislip::ProtocolVersion, ++sessions));
                    break;
                case MessageType::AsyncInitialize:
                    hislip::AppendMessage(out, MessageType::AsyncInitializeResponse, 0, 'b' << 8 | 'n');
                    break;
                case MessageType::AsyncMaximumMessageSize:
                    hislip::AppendMessage(out, MessageType::AsyncMaximumMessageSizeResponse, 0, 0,
                                          hislip::SizePayload(1024 * 1024));
                    break;
                case MessageType::AsyncStatusQuery:
                    hislip::AppendMessage(out, MessageType::AsyncStatusResponse, 0, 0);
                    break;
                case MessageType::Data:
                case MessageType::DataEnd:
                    hislip::AppendMessage(out, message.Type(), 0, message.Head.Parameter, message.Payload);
                    break;
                default:
                    hislip::AppendMessage(out, MessageType::Error,
                                          std::uint8_t(hislip::ErrorCode::UnrecognizedMessageType), 0,
                                          "Not answered by the echo.");
                    break;
                }
            }
            if (!WriteAll(client, out))
                return;
        }
    });
}

int HislipClient(unsigned port, long trips, const std::string &message)
{
    using hislip::MessageType;
    const int sync = ConnectLoopback(port, "hislip");
    if (sync < 0)
        return 1;
    hislip::MessageAssembler syncMessages(1024 * 1024);
    hislip::Message answer;
    if (!WriteAll(sync, hislip::EncodeMessage(MessageType::Initialize, 0,
                                              hislip::InitializeParameter(hislip::ProtocolVersion, 'b' << 8 | 'n'),
                                              "hislip0"))
        || !Expect(sync, syncMessages, MessageType::InitializeResponse, answer)) {
        std::fprintf(stderr, "hislip: Initialize failed\n");
        return 1;
    }
    const std::uint16_t session = hislip::LowHalf(answer.Head.Parameter);
    const int async = ConnectLoopback(port, "hislip");
    hislip::MessageAssembler asyncMessages(1024 * 1024);
    if (async < 0 || !WriteAll(async, hislip::EncodeMessage(MessageType::AsyncInitialize, 0, session))
        || !Expect(async, asyncMessages, MessageType::AsyncInitializeResponse, answer)) {
        std::fprintf(stderr, "hislip: AsyncInitialize failed\n");
        return 1;
    }

    const std::string line = message + '\n';
    std::string request;
    std::vector<hislip::Message> replies;
    std::vector<long> micros;
    micros.reserve(std::size_t(trips));
    // Message ids as a VISA client counts them: from 0xFFFFFF00, by two.
    std::uint32_t id = 0xFFFFFF00U;
    for (long trip = 0; trip < trips; ++trip, id += 2) {
        const auto start = std::chrono::steady_clock::now();
        request.clear();
        hislip::AppendMessage(request, MessageType::DataEnd, trip == 0 ? 0 : hislip::RmtDeliveredBit, id, line);
        if (!WriteAll(sync, request))
            return 1;
        replies.clear();
        while (replies.empty() || replies.back().Type() != MessageType::DataEnd)
            if (!ReadMessages(sync, syncMessages, replies))
                return 1;
        for (const hislip::Message &reply : replies)
            if ((reply.Type() != MessageType::Data && reply.Type() != MessageType::DataEnd)
                || reply.Head.Parameter != id) {
                std::fprintf(stderr, "hislip: %s with message id %u, not Data of %u\n",
                             hislip::TypeName(reply.Head.Type), unsigned(reply.Head.Parameter), unsigned(id));
                return 1;
            }
        micros.push_back(long(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start).count() / 100));
    }
    PrintTrips(micros);
    close(async);
    close(sync);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "echo") == 0)
        return Echo();
    if (argc == 2 && std::strcmp(argv[1], "hislip-echo") == 0)
        return HislipEcho();
    if (argc == 2 && std::strcmp(argv[1], "loop-echo") == 0)
        return LoopEcho();
    if (argc == 5 && std::strcmp(argv[1], "client") == 0)
        return Client(unsigned(std::atoi(argv[2])), std::atol(argv[3]), argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "vxi11") == 0)
        return Vxi11Client(unsigned(std::atoi(argv[2])), std::atol(argv[3]), argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "hislip") == 0)
        return HislipClient(unsigned(std::atoi(argv[2])), std::atol(argv[3]), argv[4]);
    std::fprintf(stderr, "usage: serve_roundtrip echo | hislip-echo | loop-echo | client PORT N MESSAGE"
                         " | vxi11 PORT N MESSAGE | hislip PORT N MESSAGE\n");
    return 2;
}

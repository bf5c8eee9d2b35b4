#include "Scpi.h"

#include "Address.h"
#include "Log.h"
#include "Output.h"

#include <CLI/CLI.hpp>
#include "Asio.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {
namespace {

using asio::ip::tcp;

// After a message with a query comes this fence, answered at once by every
// IEEE 488.2 instrument without changing its state (it waits for nothing,
// unlike *OPC?, and clears nothing). Its reply is the status byte, a whole
// number from 0 to 255: any other reply line is the message's own.
constexpr const char *StatusQuery = "*STB?";
// The error queue, oldest entry first, "0,..." once it is empty.
constexpr const char *ErrorQuery = "SYST:ERR?";
// The depth of a SCPI instrument's error queue: the end reads at most this
// many entries and the "No error" after them.
constexpr int MostErrors = 64;
// A reply longer than this is given up: the instrument is sending no reply
// terminator.
constexpr std::size_t MostReply = 256 * 1024 * 1024;

struct ScpiSettings {
    std::string Address = std::string("127.0.0.1:") + DefaultPort;
    double TimeoutSeconds = 5;
    std::vector<std::string> Messages;
};

// ---- Messages and replies ------------------------------------------------

enum class Block { None, Incomplete, Definite };

// At text[at], a '#': whether a definite-length block starts there,
// #<n><length><length bytes>, and then where it ends (which may lie beyond
// the text). An indefinite-length block (#0, ended by the message's LF) and a
// number such as #H1F are none; Incomplete when its header has not all come.
Block BlockAt(std::string_view text, std::size_t at, std::size_t &end)
{
    if (at + 1 >= text.size())
        return Block::Incomplete;
    const char n = text[at + 1];
    if (n < '1' || n > '9')
        return Block::None;
    const std::size_t digits = std::size_t(n - '0');
    std::size_t length = 0; // nine digits at most: below 2^32
    for (std::size_t i = at + 2; i < at + 2 + digits; ++i) {
        if (i >= text.size())
            return Block::Incomplete;
        if (text[i] < '0' || text[i] > '9')
            return Block::None;
        length = length * 10 + std::size_t(text[i] - '0');
    }
    end = at + 2 + digits + length;
    return Block::Definite;
}

struct MessageShape {
    bool Query = false;    // some unit's header ends with '?': the message gets one reply line
    bool LineFeed = false; // an LF outside a definite-length block, which would end the message early
};

// What a program message asks for. Its units are separated by ';', and each
// begins with its header, ended by white space; a quoted string ('...' or
// "...", the quote doubled inside) and a definite-length block are data,
// whose ';' and '?' separate and ask nothing.
MessageShape ShapeOf(std::string_view message)
{
    MessageShape shape;
    enum { Before, InHeader, After } part = Before;
    bool queryHeader = false;
    std::size_t i = 0;
    while (i < message.size()) {
        const char c = message[i];
        std::size_t end = 0;
        if (c == '"' || c == '\'') {
            part = After;
            const std::size_t close = message.find(c, i + 1);
            if (close == std::string_view::npos) {
                shape.LineFeed = shape.LineFeed || message.find('\n', i) != std::string_view::npos;
                break; // an open string holds the rest
            }
            shape.LineFeed = shape.LineFeed || message.substr(i, close - i).find('\n') != std::string_view::npos;
            i = close + 1; // a doubled quote closes and opens again
            continue;
        }
        if (c == '#' && BlockAt(message, i, end) == Block::Definite) {
            part = After;
            i = std::min(end, message.size());
            continue;
        }
        if (c == ';') {
            shape.Query = shape.Query || queryHeader;
            part = Before;
            queryHeader = false;
        } else if (c == '\n') {
            shape.LineFeed = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (part == InHeader)
                part = After;
        } else if (part != After) {
            part = InHeader;
            queryHeader = c == '?';
        }
        ++i;
    }
    shape.Query = shape.Query || queryHeader;
    return shape;
}

// Cuts what an instrument sends into replies. A reply ends at LF, except in
// the data of a definite-length block (the binary replies FORMat INTeger
// gives), which may hold any byte; a '#' inside a quoted string starts none.
// Each byte is looked at once, however the reply is split as it comes.
class ReplyLines {
public:
    void Feed(const char *bytes, std::size_t size) { Buffer.append(bytes, size); }

    std::size_t Buffered() const { return Buffer.size(); }

    // The next whole reply, without its LF (nor a CR before the LF, outside a
    // block); nothing while it has not all come.
    std::optional<std::string> Next()
    {
        while (Scan < Buffer.size()) {
            if (Scan < BlockEnd) {
                Scan = std::min(BlockEnd, Buffer.size());
                continue;
            }
            const char c = Buffer[Scan];
            std::size_t end = 0;
            if (c == '\n') {
                std::string line = Buffer.substr(0, Scan);
                if (!line.empty() && line.back() == '\r' && line.size() > BlockEnd)
                    line.pop_back();
                Buffer.erase(0, Scan + 1);
                Scan = 0;
                BlockEnd = 0;
                Quoted = false;
                return line;
            }
            if (c == '"') {
                Quoted = !Quoted;
            } else if (c == '#' && !Quoted) {
                const Block block = BlockAt(Buffer, Scan, end);
                if (block == Block::Incomplete)
                    return std::nullopt; // looked at again with the bytes after it
                if (block == Block::Definite)
                    BlockEnd = end;
            }
            ++Scan;
        }
        return std::nullopt;
    }

private:
    std::string Buffer;
    std::size_t Scan = 0;     // the bytes before it are looked at
    std::size_t BlockEnd = 0; // the end of the last block's data in the reply
    bool Quoted = false;      // inside a string ("...", the quote doubled inside)
};

// The status byte, as the fence's reply: a whole number from 0 to 255.
bool IsStatusByte(const std::string &line)
{
    return !line.empty() && line.size() <= 3 && line.find_first_not_of("0123456789") == std::string::npos
           && std::stoi(line) <= 255;
}

// An error queue entry, "<code>,<text>": its code; nothing when the line is
// no such entry.
std::optional<long> ErrorCode(const std::string &line)
{
    const std::size_t comma = line.find(',');
    std::size_t digits = line.empty() || (line[0] != '-' && line[0] != '+') ? 0 : 1;
    if (comma == std::string::npos || comma == digits || comma > digits + 9
        || line.find_first_not_of("0123456789", digits) != comma)
        return std::nullopt;
    return std::strtol(line.c_str(), nullptr, 10);
}

// A message as a sentence names it: in quotes, a long one cut, control
// characters (a block's bytes) shown as '.'.
std::string Named(const std::string &message)
{
    constexpr std::size_t Most = 60;
    std::string text = message.size() > Most ? message.substr(0, Most - 3) + "..." : message;
    for (char &c : text)
        if ((unsigned char)c < 0x20 || c == 0x7F)
            c = '.';
    return '"' + text + '"';
}

std::string SecondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// Why a connection failed, as the end of one sentence: what scripts meet most
// in the same words on every system (Windows says them at length, or Asio
// has no text for them), otherwise the system's (SystemReason).
std::string Reason(const boost::system::error_code &error)
{
    if (error == asio::error::connection_refused)
        return "Connection refused";
    if (error == asio::error::connection_reset || error == asio::error::connection_aborted)
        return "Connection reset by peer";
    if (error == asio::error::broken_pipe)
        return "Broken pipe";
    if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again
        || error == asio::error::no_data)
        return "Host not found";
    if (error == asio::error::network_unreachable)
        return "Network is unreachable";
    if (error == asio::error::host_unreachable)
        return "No route to host";
    return server::SystemReason(error);
}

// ---- The instrument ------------------------------------------------------

// One connection to the instrument. Every wait, to connect, to send, for the
// next bytes of a reply, ends after the timeout; the connection is then given
// up, for a reply may still come and would be taken for the next one's.
class Instrument {
public:
    Instrument(const Address &address, double timeoutSeconds)
        : Where(address),
          Timeout(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds))),
          TimeoutText(SecondsText(timeoutSeconds) + " s")
    {
    }

    // Nothing when connected, else the sentence.
    std::optional<std::string> Connect()
    {
        boost::system::error_code error;
        tcp::resolver resolver(Io);
        const auto found = resolver.resolve(Where.Host, Where.Port, tcp::resolver::numeric_service, error);
        if (error || found.empty())
            return CannotConnect(Reason(error ? error : asio::error::host_not_found));
        bool done = false;
        asio::async_connect(Socket, found, [&](const boost::system::error_code &result, const tcp::endpoint &) {
            error = result;
            done = true;
        });
        if (!Wait(done))
            return CannotConnect("no answer within " + TimeoutText);
        if (error)
            return CannotConnect(Reason(error));
        Socket.set_option(tcp::no_delay(true), error);
        return std::nullopt;
    }

    // Sends the bytes; nothing when sent, else the sentence, which names the
    // message as `named` says (Named).
    std::optional<std::string> Send(const std::string &bytes, const std::string &named)
    {
        bool done = false;
        boost::system::error_code error;
        asio::async_write(Socket, asio::buffer(bytes), [&](const boost::system::error_code &result, std::size_t) {
            error = result;
            done = true;
        });
        if (!Wait(done))
            return "Cannot send " + named + " to " + Where.Text + ": nothing taken within " + TimeoutText + '.';
        if (error)
            return "Cannot send " + named + " to " + Where.Text + ": " + Reason(error) + '.';
        return std::nullopt;
    }

    struct Reply {
        std::optional<std::string> Line; // or:
        std::string Failure;
    };

    // The next reply line, awaited for the message `named` names.
    Reply Receive(const std::string &named)
    {
        while (true) {
            if (auto line = Lines.Next())
                return {std::move(line), {}};
            if (Lines.Buffered() > MostReply)
                return {std::nullopt, "The reply to " + named + " from " + Where.Text + " has no end after "
                                          + std::to_string(MostReply / 1024 / 1024) + " MiB."};
            bool done = false;
            boost::system::error_code error;
            std::size_t got = 0;
            Socket.async_read_some(asio::buffer(Chunk), [&](const boost::system::error_code &result, std::size_t bytes) {
                error = result;
                got = bytes;
                done = true;
            });
            if (!Wait(done))
                return {std::nullopt, (Lines.Buffered() ? "The reply to " + named + " did not end within "
                                                        : "No reply to " + named + " within ")
                                          + TimeoutText + '.'};
            if (error == asio::error::eof)
                return {std::nullopt, Where.Text + " closed the connection before the reply to " + named + '.'};
            if (error)
                return {std::nullopt,
                        "Cannot receive the reply to " + named + " from " + Where.Text + ": " + Reason(error) + '.'};
            Lines.Feed(Chunk.data(), got);
        }
    }

private:
    // Runs the operation just started until `done`, or for the timeout at
    // most: then the connection is closed, which ends the operation.
    bool Wait(const bool &done)
    {
        Io.restart();
        const Clock::time_point deadline = Clock::now() + Timeout;
        while (!done && Io.run_one_until(deadline) > 0) {
        }
        if (done)
            return true;
        boost::system::error_code ignored;
        Socket.close(ignored);
        Io.restart();
        while (!done && Io.run_one() > 0) {
        }
        return false;
    }

    std::string CannotConnect(const std::string &reason) const
    {
        return "Cannot connect to " + Where.Text + ": " + reason + '.';
    }

    const Address Where;
    const Clock::duration Timeout;
    const std::string TimeoutText;
    asio::io_context Io;
    tcp::socket Socket{Io};
    ReplyLines Lines;
    std::array<char, 64 * 1024> Chunk{};
};

// ---- The command ---------------------------------------------------------

// The messages and the error queue on one connection. What goes to standard
// error, the instrument's errors in the order its queue gave them and then a
// sentence when the exchange could not go on, is written at the end, after
// every reply.
class Exchange {
public:
    explicit Exchange(Instrument &instrument) : Dio(instrument) {}

    // Sends every message and reads the error queue: the exit status.
    int Run(const std::vector<std::string> &messages)
    {
        bool done = true;
        for (const std::string &message : messages)
            if (!(done = Message(message)))
                break;
        if (done)
            DrainErrors();
        for (const std::string &line : Errors) {
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fputc('\n', stderr);
        }
        if (Failure)
            return Fail(*Failure);
        std::fflush(stderr);
        return Errors.empty() ? 0 : ExitFailure;
    }

private:
    // A message without a query gets no reply and is only sent. One with a
    // query is followed by the fence: its first reply line is the message's
    // own unless it is a whole number from 0 to 255, which could also be the
    // status byte of an instrument that answered nothing (a query it could
    // not answer gives an error instead). Then the error queue tells: a
    // second status byte means the first line was the reply; an error entry
    // means there was none, and why. False when the exchange cannot go on.
    bool Message(const std::string &message)
    {
        if (!ShapeOf(message).Query)
            return Sent(Dio.Send(message + '\n', Named(message)));
        if (!Sent(Dio.Send(message + '\n' + StatusQuery + '\n', Named(message))))
            return false;
        const auto first = Receive(Named(message));
        if (!first)
            return false;
        if (!IsStatusByte(*first)) {
            if (!Print(*first))
                return false;
            const auto fence = Receive(After(StatusQuery, message));
            if (!fence)
                return false;
            return IsStatusByte(*fence) || Stop("The instrument sent more than one reply to " + Named(message) + '.');
        }
        if (!Sent(Dio.Send(std::string(ErrorQuery) + '\n', After(ErrorQuery, message))))
            return false;
        const auto second = Receive(After(ErrorQuery, message));
        if (!second)
            return false;
        if (IsStatusByte(*second)) {
            // The first line was the reply, this the fence's; the entry follows.
            if (!Print(*first))
                return false;
            const auto entry = Receive(After(ErrorQuery, message));
            return entry && Entry(*entry);
        }
        if (!Entry(*second))
            return false;
        if (ErrorCode(*second) == 0)
            Errors.push_back("No reply to " + Named(message) + ", and no error from the instrument.");
        return true;
    }

    // SYSTem:ERRor? until the queue is empty.
    void DrainErrors()
    {
        for (int read = 0; read <= MostErrors; ++read) {
            if (!Sent(Dio.Send(std::string(ErrorQuery) + '\n', Named(ErrorQuery))))
                return;
            const auto entry = Receive(Named(ErrorQuery));
            if (!entry || !Entry(*entry) || ErrorCode(*entry) == 0)
                return;
        }
        Stop("The error queue still held entries after " + std::to_string(MostErrors + 1) + " of them.");
    }

    // An error queue entry, kept for standard error unless it is the "0,..."
    // of an empty queue; false when the line is no entry.
    bool Entry(const std::string &line)
    {
        const std::optional<long> code = ErrorCode(line);
        if (!code)
            return Stop("The reply to " + std::string(ErrorQuery) + " is no error entry: " + Named(line) + '.');
        if (*code != 0)
            Errors.push_back(line);
        return true;
    }

    // A query of this command's own, named for a sentence with the message
    // it was sent after.
    static std::string After(const char *query, const std::string &message)
    {
        return Named(query) + " (sent after " + Named(message) + ')';
    }

    std::optional<std::string> Receive(const std::string &named)
    {
        Instrument::Reply reply = Dio.Receive(named);
        if (!reply.Line)
            Stop(reply.Failure);
        return std::move(reply.Line);
    }

    bool Sent(const std::optional<std::string> &failure) { return !failure || Stop(*failure); }

    bool Print(const std::string &reply)
    {
        Stdout.Text() = reply;
        Stdout.Text() += '\n';
        return Stdout.Flush() || Stop(Stdout.FailureSentence());
    }

    // The exchange ends here, with the sentence; false.
    bool Stop(const std::string &sentence)
    {
        Failure = sentence;
        return false;
    }

    Instrument &Dio;
    Output Stdout;
    std::vector<std::string> Errors; // the instrument's, for standard error
    std::optional<std::string> Failure;
};

int RunScpi(const ScpiSettings &settings)
{
    const std::optional<Address> address = ParseAddress(settings.Address, AddressUse::Connect).Parsed; // checked with the options
    for (const std::string &message : settings.Messages) {
        if (message.find_first_not_of(" \t\r") == std::string::npos)
            return UsageError("MESSAGE: an empty message");
        if (ShapeOf(message).LineFeed)
            return UsageError("MESSAGE: a line feed, which ends a message on a raw socket, outside a block: "
                              + Named(message));
    }
    Instrument instrument(*address, settings.TimeoutSeconds);
    if (auto failure = instrument.Connect())
        return Fail(*failure);
    return Exchange(instrument).Run(settings.Messages);
}

} // namespace

Command AddScpi(CLI::App &program)
{
    CLI::App *scpi = program.add_subcommand(
        "scpi", "Send SCPI messages to an instrument on a raw socket (serve's, or another) and print the replies");
    const auto settings = std::make_shared<ScpiSettings>();
    scpi->add_option("MESSAGE", settings->Messages,
                     "SCPI messages, sent in order on one connection: \"*IDN?\", \"DIG:DATA 5\";\n"
                     "each reply is printed on a line of its own, the error queue on standard error")
        ->required()
        ->type_name("");
    scpi->add_option("--address", settings->Address,
                     "HOST[:PORT] of the instrument: 127.0.0.1:5025 (default); port 5025 unless given;\n"
                     "[::1]:5025 for an IPv6 address")
        ->type_name("HOST[:PORT]")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string { return ParseAddress(text, AddressUse::Connect).Why; },
            "", "address"));
    scpi->add_option("--timeout", settings->TimeoutSeconds,
                     "Seconds to wait to connect and for each reply, 5 (default); a reply that keeps\n"
                     "coming may take longer")
        ->type_name("SECONDS")
        ->check(Seconds(0.001, true, 86400, "from 0.001 to 86400"));
    return {scpi, [settings] { return RunScpi(*settings); }};
}

} // namespace cli

// What a connection has to send: pieces written in order, each whole, one
// write at a time, with a bound on how much may wait.
#pragma once

#include "Asio.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace server {

// How much of a client's replies may wait unread, beyond the one being sent:
// past it the client is taken to have stopped reading, and is closed.
constexpr std::size_t MostUnread = 16 * 1024 * 1024;

class Outbox {
public:
    // Writes on `socket`; `failed` is called when a write fails (the socket
    // closed under it, say), and nothing more is written then.
    Outbox(asio::ip::tcp::socket &socket, std::size_t most, std::function<void()> failed);

    // Queues the piece behind those before it; `owner` is kept alive until
    // the write is over. False, with nothing queued, when the bytes waiting
    // and the piece would pass `most` (a first piece is always taken).
    bool Send(std::string piece, const std::shared_ptr<void> &owner);

    // Bytes queued, the piece being written included.
    std::size_t Waiting() const { return Bytes; }

    // Calls `drained` once every piece queued has been written (at once when
    // none is), so that a connection can close after its last words.
    void WhenDrained(std::function<void()> drained);

private:
    void WriteNext(std::shared_ptr<void> owner);

    asio::ip::tcp::socket &Socket;
    const std::size_t Most;
    std::function<void()> Failed;
    std::function<void()> Drained;
    std::deque<std::string> Pieces;
    std::size_t Bytes = 0;
    bool Writing = false;
};

} // namespace server

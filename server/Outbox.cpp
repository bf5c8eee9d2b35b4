#include "Outbox.h"

#include <utility>

namespace server {

Outbox::Outbox(asio::ip::tcp::socket &socket, std::size_t most, std::function<void()> failed)
    : Socket(socket), Most(most), Failed(std::move(failed))
{
}

bool Outbox::Send(std::string piece, const std::shared_ptr<void> &owner)
{
    if (Bytes > 0 && Bytes + piece.size() > Most)
        return false;
    Bytes += piece.size();
    Pieces.push_back(std::move(piece));
    if (!Writing)
        WriteNext(owner);
    return true;
}

void Outbox::WhenDrained(std::function<void()> drained)
{
    if (Pieces.empty()) {
        drained();
        return;
    }
    Drained = std::move(drained);
}

namespace {

// How much one write call may take: on Linux all that is left of the piece,
// in as few calls as the system takes (a block of megabytes goes out at the
// socket's speed); on Windows asio's own pieces, since under Wine a write of
// a megabyte to a peer that had vanished kept the server from stopping.
std::size_t MostAtOnce(const boost::system::error_code &error, std::size_t)
{
    if (error)
        return 0;
#ifdef _WIN32
    return asio::transfer_all()(error, 0);
#else
    return std::size_t(-1) / 2;
#endif
}

} // namespace

void Outbox::WriteNext(std::shared_ptr<void> owner)
{
    Writing = true;
    asio::async_write(Socket, asio::buffer(Pieces.front()), MostAtOnce,
                      [this, owner = std::move(owner)](const boost::system::error_code &error, std::size_t) mutable {
                          Writing = false;
                          if (error) {
                              Failed();
                              return;
                          }
                          Bytes -= Pieces.front().size();
                          Pieces.pop_front();
                          if (!Pieces.empty())
                              WriteNext(std::move(owner));
                          else if (Drained)
                              std::exchange(Drained, nullptr)();
                      });
}

} // namespace server

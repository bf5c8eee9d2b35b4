// The instrument's web page (port 8080 by default): HTTP/1.1 for the page's
// files, the LXI identification and the last acquisition's downloads, and a
// WebSocket at /ws on which each page is a session of its own, sent the lines
// and the lock as they change and running the SCPI commands it sends. Every
// request must name this machine in its Host header, a WebSocket must come
// from this server's own page (its Origin), and only a WebSocket changes
// anything.
#pragma once

#include "ConnectionSet.h"
#include "Instrument.h"
#include "Transport.h"
#include "WebRules.h"

#include "Asio.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace server::web {

class Request;
class PageSocket;

// The bounds on what a client sends.
constexpr std::size_t MostHeader = 8 * 1024;      // a request's header: past it 431
constexpr std::size_t MostBody = 64 * 1024;       // a request's body: past it 413
constexpr std::size_t MostMessage = 64 * 1024;    // a WebSocket message: past it the page is closed
constexpr std::size_t MostHeld = 64;              // commands a page sends while one waits: past it closed
constexpr std::chrono::seconds IdleTime{30};      // a connection that sends nothing for this long is closed
constexpr std::chrono::milliseconds StateRate{20}; // the pages' state is read at most this often

class WebPage final : public Transport, public Peer {
public:
    // Listens on the endpoint for at most `most` pages at once (and four
    // times as many connections, as a browser opens several for one page);
    // throws boost::system::system_error when it cannot.
    WebPage(asio::io_context &io, Sessions &sessions, scpi::Instrument &instrument,
            const asio::ip::tcp::endpoint &endpoint, unsigned most);
    ~WebPage() override;

    asio::ip::tcp::endpoint Local() const { return Acceptor.local_endpoint(); }

    // The other transports that are on, for the identification and the pages;
    // before Begin().
    void List(std::vector<Listed> others);

    // Logs the page's address (and a warning when it reaches beyond this
    // machine) and takes connections.
    void Begin() override;
    void Stop() override;
    void Wake() override {} // its own session waits for nothing

    // For its connections.
    asio::io_context &Io;
    Sessions &Instruments;
    scpi::Instrument &Shared;
    bool HostAllowed(const std::string &host) const;
    // The resource strings, on the listened address or, listening on every
    // network, the host the request named.
    std::vector<Resource> ResourcesFor(const std::string &host) const;
    const Identity &Identification() const { return Identified; }
    std::string HelloFor(const std::string &host) const;
    void Forget(Request *request) { Requests.Forget(request); }
    // Whether another page may open, and how many may.
    bool PageRoom() const { return Pages.Size() < Most; }
    unsigned MostPages() const { return Most; }
    // A request has become a page.
    void Add(std::shared_ptr<PageSocket> page) { Pages.Add(std::move(page)); }
    // A page's WebSocket is open, or has closed.
    void Opened(PageSocket &page);
    void Forget(PageSocket *page);

private:
    void Accept();
    // Reads the state once for every open page and sends it to those it has
    // changed for; again StateRate later while a page is open.
    void Poll();
    PageState ReadState();

    asio::ip::tcp::acceptor Acceptor;
    asio::steady_timer Retry;
    asio::steady_timer Polling;
    bool Polled = false; // the timer runs
    ConnectionSet<Request> Requests;
    ConnectionSet<PageSocket> Pages;
    const unsigned Most;
    std::vector<Listed> Listing;
    std::vector<std::string> Names;     // this machine's names: its host name, localhost
    std::vector<std::string> Addresses; // its addresses, for the pages
    Identity Identified;
    PageState Last; // the state read last
};

} // namespace server::web

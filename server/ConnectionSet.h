// The connections a listener has open, each kept alive by the set until it
// forgets itself as it closes.
#pragma once

#include <cstddef>
#include <memory>
#include <set>

namespace server {

template <class Connection> class ConnectionSet {
public:
    void Add(std::shared_ptr<Connection> connection) { Open.insert(std::move(connection)); }

    // The connection has closed: the set lets it go (its last handler ends it).
    void Forget(const Connection *connection)
    {
        for (auto it = Open.begin(); it != Open.end(); ++it)
            if (it->get() == connection) {
                Open.erase(it);
                return;
            }
    }

    std::size_t Size() const { return Open.size(); }
    auto begin() const { return Open.begin(); }
    auto end() const { return Open.end(); }

    // Runs `close` on every connection; one that forgets itself meanwhile
    // stays alive until it returns.
    template <class Close> void CloseEvery(Close close)
    {
        const std::set<std::shared_ptr<Connection>> open = Open;
        for (const auto &connection : open)
            close(*connection);
    }

private:
    std::set<std::shared_ptr<Connection>> Open;
};

} // namespace server

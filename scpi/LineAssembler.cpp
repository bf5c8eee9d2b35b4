#include "LineAssembler.h"

#include <utility>

namespace scpi {

const std::vector<LineAssembler::Event> &LineAssembler::Feed(std::string_view bytes)
{
    std::vector<Event> &events = Events;
    events.clear();
    // Room for the lines of a chunk as a client sends them one or a few at a
    // time is kept; what a flood of short lines needed is not.
    if (events.capacity() > 64)
        events.shrink_to_fit();
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        if (!Discarding) {
            // One byte more than a line may hold is kept: it may be the CR of
            // a CR LF.
            const std::size_t room = MostLine + 1 - Partial.size();
            Partial.append(piece.substr(0, room));
            if (piece.size() > room) {
                Discarding = true;
                Partial.clear();
                events.push_back({true, {}});
            }
        }
        if (end == std::string_view::npos)
            break;
        bytes.remove_prefix(end + 1);
        if (Discarding) {
            Discarding = false;
            continue;
        }
        if (!Partial.empty() && Partial.back() == '\r')
            Partial.pop_back();
        if (Partial.size() > MostLine)
            events.push_back({true, {}});
        else
            events.push_back({false, std::move(Partial)});
        Partial.clear();
    }
    return events;
}

} // namespace scpi

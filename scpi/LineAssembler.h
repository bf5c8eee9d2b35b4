// Cuts the bytes a connection receives into lines, one program message each,
// with a bound on how much a line may hold, so that a client that never sends
// a terminator cannot make the server's memory grow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace scpi {

class LineAssembler {
public:
    // The most a line may hold, without its terminator.
    static constexpr std::size_t MostLine = 64 * 1024;

    struct Event {
        bool Overrun = false; // a line grew past MostLine: -363, its bytes dropped
        std::string Line;     // otherwise: a whole line, without LF or CR LF
    };

    // Takes the bytes as they came and gives, in order, the lines they
    // complete. A line that grows past MostLine gives one overrun at once, and
    // its bytes up to the next LF are dropped. What it gives stays valid until
    // the next call (its memory serves call after call).
    const std::vector<Event> &Feed(std::string_view bytes);

    // How many bytes wait for their line's end.
    std::size_t Buffered() const { return Partial.size(); }

private:
    std::string Partial;
    bool Discarding = false;
    std::vector<Event> Events;
};

} // namespace scpi

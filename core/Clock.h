// The clock of every sample's time stamp (watch, play's recording, the
// server's acquisition) and the microseconds from a start on it to now.
#pragma once

#include <chrono>
#include <cstdint>

namespace core {

using Clock = std::chrono::steady_clock;

inline std::int64_t MicrosecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

} // namespace core

// The device's lines as the commands name them: the core's (core/LineNames.h,
// core/Loopback.h), and lists of them as the commands take them,
// "w0_0-w0_15,w1_3".
#pragma once

#include "Loopback.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

using core::InputLines;
using core::LineName;
using core::OutputLines;

// The lines of a list of lines and rising ranges, "w0_0-w0_3,w1_3", in the
// order named (a range from its first line up), line 0 to 31 for w0_0 to
// w1_15; nothing when an item is not a line or a rising range of them.
std::optional<std::vector<int>> ParseLines(const std::string &text);

// The same list as a mask, word 1's lines in the high half; false when it is
// not one.
bool ParseLineList(const std::string &text, std::uint32_t &lines);

} // namespace cli

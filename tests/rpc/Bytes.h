// Bytes written by hand for the ONC RPC tests: hexadecimal digits, spaces
// between words for reading, and their text the other way round for a failed
// check to show.
#pragma once

#include <string>
#include <string_view>

namespace testing {

// "00000001 8000 0004" -> the bytes 00 00 00 01 80 00 00 04; spaces ignored.
std::string Hex(std::string_view digits);

// The bytes as hexadecimal digits, a space after each 4.
std::string HexText(std::string_view bytes);

} // namespace testing

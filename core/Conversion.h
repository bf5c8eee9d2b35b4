// The text-to-integer conversion that reads the value to write.
#pragma once

#include "Exceptions.h"

#include <cstdint>
#include <string_view>

namespace core {

// Converts "$" followed by hexadecimal digits to a 32-bit integer.
//
// Accepted: "$" and one or more digits 0-9, A-F, a-f, whose value fits 32 bits.
// Digits are taken from left to right; a digit that arrives while the value so
// far exceeds 0x0FFFFFFF overflows. Leading zeros are allowed in any number.
// Anything else (no "$", nothing after it, a blank, a sign, "0x", any other
// character or byte, more than 32 bits) throws EConvertError with the message
// "'<text>' is not a valid integer value". Values of 0x80000000 and more come
// back negative, as a signed 32-bit integer holds them.
std::int32_t StrToInt(std::string_view text);

// The word Write sends for the value to write as the user typed it (hexadecimal
// digits, without the "$"): its low 16 bits. Throws EConvertError as StrToInt
// does for "$" + text.
std::uint16_t WordToWrite(std::string_view text);

} // namespace core

#include "Bytes.h"

#include <stdexcept>

namespace testing {

namespace {

int Digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw std::invalid_argument(std::string("not a hexadecimal digit: ") + c);
}

} // namespace

std::string Hex(std::string_view digits)
{
    std::string bytes;
    int high = -1;
    for (const char c : digits) {
        if (c == ' ' || c == '\n')
            continue;
        if (high < 0) {
            high = Digit(c);
        } else {
            bytes += char(high << 4 | Digit(c));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("an odd number of hexadecimal digits");
    return bytes;
}

std::string HexText(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (at > 0 && at % 4 == 0)
            text += ' ';
        const auto byte = static_cast<unsigned char>(bytes[at]);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

} // namespace testing

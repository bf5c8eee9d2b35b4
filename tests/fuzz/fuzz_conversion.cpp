// Fuzzes the hexadecimal conversion against a model of its acceptance rules that
// is written differently on purpose: the model counts significant digits where
// the conversion watches for overflow digit by digit.
#include "Conversion.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// "$" then one or more hexadecimal digits whose value, leading zeros dropped,
// has at most eight digits: 32 bits.
std::optional<std::uint32_t> ModelValue(std::string_view text)
{
    constexpr std::string_view digits = "0123456789abcdef0123456789ABCDEF";
    if (text.size() < 2 || text.front() != '$')
        return std::nullopt;
    const std::string_view number = text.substr(1);
    if (number.find_first_not_of(digits) != std::string_view::npos)
        return std::nullopt;
    const std::size_t first = number.find_first_not_of('0');
    const std::string_view significant = first == std::string_view::npos ? "" : number.substr(first);
    if (significant.size() > 8)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : significant)
        value = value * 16 + digits.find(c) % 16;
    return std::uint32_t(value);
}

[[noreturn]] void Mismatch(const std::string &text, const char *what)
{
    std::fprintf(stderr, "conversion disagrees with the model for '%s': %s\n", text.c_str(), what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::optional<std::uint32_t> expected = ModelValue(text);
    try {
        const std::uint32_t value = std::uint32_t(core::StrToInt(text));
        if (!expected)
            Mismatch(text, "accepted, the model rejects");
        if (value != *expected)
            Mismatch(text, "a different value");
    } catch (const core::EConvertError &error) {
        if (expected)
            Mismatch(text, "rejected, the model accepts");
        if (error.Message != "'" + text + "' is not a valid integer value")
            Mismatch(text, "a different message");
    }
    return 0;
}

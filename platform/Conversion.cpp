/*
 * Parses "$"-marked hexadecimal from a QString into a 32-bit integer, throwing EConvertError for
 * text it cannot take.
 */
#include "Conversion.h"

#include <optional>

namespace platform {
namespace {

std::optional<std::uint32_t> HexDigitValue(QChar c)
{
    // Compares the UTF-16 unit with ASCII ranges only, so digits of other scripts are refused.
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return std::nullopt;
}

[[noreturn]] void ThrowNotAnInteger(const QString &text)
{
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

} // namespace

std::int32_t StrToInt(const QString &text)
{
    if (text.size() < 2 || text.front() != u'$')
        ThrowNotAnInteger(text);

    std::uint32_t value = 0;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const auto digit = HexDigitValue(text[i]);
        if (!digit || value > 0x0FFFFFFFu)
            ThrowNotAnInteger(text);
        value = value << 4 | *digit;
    }
    // All 32 bits are usable and the top one becomes the sign: "$FFFFFFFF" returns -1.
    return static_cast<std::int32_t>(value);
}

} // namespace platform

// The hexadecimal conversion behind the value to write: what it accepts and the
// exact message of what it refuses.
#include "Conversion.h"

#include <doctest/doctest.h>

#include <cstdint>
#include <string>

TEST_CASE("the conversion accepts hexadecimal digits that fit 32 bits")
{
    struct Row {
        const char *name;
        std::string text;
        std::int32_t value;
    };
    // For $0FFFFFFFF the first eight digits give 0x0FFFFFFF, the largest value that can take one
    // more digit: times 16 plus 15 is 0xFFFFFFFF, which reads as -1. The lowest value is written
    // as a subtraction because 2147483648 does not fit a 32-bit int.
    const Row rows[] = {
        {"one digit", "$0", 0},
        {"four zeros", "$0000", 0},
        {"upper case", "$ABCD", 0xABCD},
        {"lower case", "$abcd", 0xABCD},
        {"mixed case", "$aBcD", 0xABCD},
        {"every digit", "$1234567", 0x1234567},
        {"largest positive", "$7FFFFFFF", 0x7FFFFFFF},
        {"top bit set comes back negative", "$80000000", -2147483647 - 1},
        {"eight F digits", "$FFFFFFFF", -1},
        {"last digit arrives at exactly 0x0FFFFFFF", "$0FFFFFFFF", -1},
        {"leading zeros beyond eight digits", "$00000000000000001234", 0x1234},
    };
    for (const Row &row : rows) {
        INFO(std::string(row.name));
        CHECK(core::StrToInt(row.text) == row.value);
    }
}

TEST_CASE("the conversion refuses everything else, naming the text byte for byte")
{
    struct Row {
        const char *name;
        std::string text;
    };
    // $0000100000000 is 2 to the power 32, one more than fits, so its leading zeros do not excuse
    // it. The NUL row gives its length, 4, or the string would end at the NUL; its literal is
    // split so that the 2 does not join the octal escape.
    const Row rows[] = {
        {"nothing after the mark", "$"},
        {"empty", ""},
        {"no hexadecimal mark", "1234"},
        {"blank before", "$ 12"},
        {"blank after", "$12 "},
        {"blank inside", "$1 2"},
        {"tab", "$\t1"},
        {"minus sign", "$-1"},
        {"plus sign", "$+1"},
        {"0x prefix", "$0x12"},
        {"second mark", "$$12"},
        {"letter beyond F", "$12G"},
        {"nine significant digits", "$123456789"},
        {"33 bits", "$1FFFFFFFF"},
        {"overflow after leading zeros", "$0000100000000"},
        {"fullwidth digit", "$\xEF\xBC\x91"},
        {"Arabic-Indic digit", "$\xD9\xA1"},
        {"embedded NUL", std::string("$1\0" "2", 4)},
    };
    for (const Row &row : rows) {
        INFO(std::string(row.name));
        try {
            // Must throw. If it returns, FAIL ends the test case with an exception of doctest's
            // own, which the handler below does not catch.
            core::StrToInt(row.text);
            FAIL("accepted");
        } catch (const core::EConvertError &error) {
            CHECK(error.Message == "'" + row.text + "' is not a valid integer value");
        }
    }
}

// The trigger's condition as the command line writes it, and the line names
// it reads: what is accepted, what each form means, and what is refused.
#include "Trigger.h"

#include <doctest/doctest.h>

#include <optional>
#include <string>

// Runs the trigger parser and the line name readers over tables of accepted and refused text.
// ParseTrigger gives a condition, or nothing and a reason in the caller's string. ReadLineName
// tells a malformed name from a well-formed one that names no line, while LineNumber gives only
// the line or nothing. They share one numbering, word times 16 plus bit, so w1_9 is 16 + 9 = 25
// and the range is 0 to 31.
TEST_CASE("trigger conditions as the command line writes them")
{
    using core::TriggerKind;
    struct Row {
        const char *Text;
        TriggerKind Kind;
        std::uint32_t Value, Mask;
        int Line;
    };
    // Without a prefix the condition is Equal, and without a mask all 32 bits count. Prefixes,
    // digits and line names are taken in either case. For "fall:W1_15" the line is 1 * 16 + 15 =
    // 31.
    const Row rows[] = {
        {"0010/00FF", TriggerKind::Equal, 0x10, 0xFF, 0},
        {"eq:0010/00ff", TriggerKind::Equal, 0x10, 0xFF, 0},
        {"0010", TriggerKind::Equal, 0x10, 0xFFFFFFFF, 0},
        {"NE:1/F", TriggerKind::NotEqual, 1, 0xF, 0},
        {"00010000/FFFF0000", TriggerKind::Equal, 0x10000, 0xFFFF0000, 0},
        {"rise:w0_3", TriggerKind::Rising, 0, 0xFFFFFFFF, 3},
        {"fall:W1_15", TriggerKind::Falling, 0, 0xFFFFFFFF, 31},
        {"either:w1_0", TriggerKind::Either, 0, 0xFFFFFFFF, 16},
    };
    for (const Row &row : rows) {
        CAPTURE(row.Text);
        std::string why;
        const auto condition = core::ParseTrigger(row.Text, why);
        // REQUIRE ends the case when there is no condition, since the checks below dereference it.
        REQUIRE(condition);
        CHECK(condition->Kind == row.Kind);
        CHECK(condition->Line == row.Line);
        // An edge is described by its line, so the Value and Mask in the edge rows are fillers and
        // are not compared.
        if (!condition->IsEdge()) {
            CHECK(condition->Value == row.Value);
            CHECK(condition->Mask == row.Mask);
        }
    }
    // The reason quotes the part at fault: after a known edge prefix only the line name, as 'w2_0'
    // for "rise:w2_0", but the whole text when the prefix itself is unknown, as for "up:w0_1".
    const struct {
        const char *Text, *Why;
    } refused[] = {
        {"", "'' is not VALUE/MASK (1 to 8 hexadecimal digits each), nor rise:, fall: or either: and a line"},
        {"0010/", "'0010/' is not VALUE/MASK (1 to 8 hexadecimal digits each), nor rise:, fall: or either: and a line"},
        {"123456789/1", "'123456789/1' is not VALUE/MASK (1 to 8 hexadecimal digits each), nor rise:, fall: or either: and a line"},
        {"0x10/FF", "'0x10/FF' is not VALUE/MASK (1 to 8 hexadecimal digits each), nor rise:, fall: or either: and a line"},
        {"1/2/3", "'1/2/3' is not VALUE/MASK (1 to 8 hexadecimal digits each), nor rise:, fall: or either: and a line"},
        {"rise:w2_0", "'w2_0' is not an input line (w0_0 to w1_15)"},
        {"fall:w0_16", "'w0_16' is not an input line (w0_0 to w1_15)"},
        {"either:", "'' is not an input line (w0_0 to w1_15)"},
        {"up:w0_1", "'up:w0_1' is not VALUE/MASK (1 to 8 hexadecimal digits each), nor rise:, fall: or either: and a line"},
    };
    for (const auto &row : refused) {
        CAPTURE(row.Text);
        std::string why;
        CHECK_FALSE(core::ParseTrigger(row.Text, why));
        CHECK(why == row.Why);
    }
}

TEST_CASE("a line's name read once for every caller: its line, or whether it has a line name's shape")
{
    struct Row {
        const char *Text;
        bool Shaped;
        std::optional<int> Line;
    };
    // Shape and range are judged apart: w2_0 and w0_16 are shaped but have no line. A leading
    // zero, as in w0_03, spoils the shape. Numbers too long for a 32-bit int are still shaped and
    // must not wrap round to a real line.
    const Row rows[] = {
        {"w0_0", true, 0},       {"w0_15", true, 15},     {"w1_0", true, 16},      {"W1_15", true, 31},
        {"W0_3", true, 3},       {"w2_0", true, {}},      {"w0_16", true, {}},     {"W10_0", true, {}},
        {"W99999999999_0", true, {}}, {"w0_99999999999", true, {}},
        {"", false, {}},         {"w", false, {}},        {"w0", false, {}},       {"w0_", false, {}},
        {"w_3", false, {}},      {"w0_03", false, {}},    {"w00_1", false, {}},    {"w0_3x", false, {}},
        {"w0_3 ", false, {}},    {" w0_3", false, {}},    {"x0_1", false, {}},     {"w0-1", false, {}},
        {"w0_-1", false, {}},    {"FOO", false, {}},      {"w0__3", false, {}},
    };
    for (const Row &row : rows) {
        const std::string text = row.Text;
        CAPTURE(text);
        const core::LineNameReading reading = core::ReadLineName(text);
        CHECK(reading.Shaped == row.Shaped);
        // An empty Line in the row matches only an empty result, so a shaped name out of range
        // must give no line at all.
        CHECK(reading.Line == row.Line);
    }
}

TEST_CASE("input line names")
{
    // Builds each name from its number and reads it back, which covers all 32 lines: 31 gives
    // w1_15.
    for (int line = 0; line < 32; ++line) {
        const std::string name = 'w' + std::to_string(line / 16) + '_' + std::to_string(line % 16);
        CHECK(core::LineNumber(name) == line);
    }
    CHECK(core::LineNumber("W1_9") == 25);
    // Here names out of range and misshapen names get the same answer, no line.
    for (const char *bad : {"", "w0", "w0_", "w2_0", "w0_16", "w0_03", "w0_-1", "x0_1", "w0-1", "w0_1 ", "w00_1"}) {
        CAPTURE(bad);
        CHECK_FALSE(core::LineNumber(bad));
    }
}

#include "PortCommands.h"

#include "DeviceLink.h"
#include "Lines.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace cli {
namespace {

int Detect()
{
    // Declared before linking, so it goes out of scope on every return, a failed detection
    // included.
    Unlink unlink;
    if (auto failure = LinkAndDetect())
        return Fail(*failure);
    return PrintLine(core::Decimal(DeviceIndex));
}

struct ReadOptions {
    std::vector<std::string> Lines; // --line LIST, each as given
};

int Read(const ReadOptions &options)
{
    // The lines asked for, in the order named, checked before the library is loaded.
    std::vector<int> lines;
    for (const std::string &list : options.Lines) {
        const std::optional<std::vector<int>> named = ParseLines(list);
        if (!named)
            return UsageError("--line: not a list of input lines such as w0_3 or w1_0-w1_7: " + list);
        lines.insert(lines.end(), named->begin(), named->end());
    }
    Unlink unlink;
    if (auto failure = LinkAndDetect())
        return Fail(*failure);
    const core::PortReading reading = Attempt(core::ReadPort);
    if (!reading.Succeeded)
        return Fail(reading.Sentence);
    if (options.Lines.empty())
        return PrintLine(core::PortText(reading.Words));
    // One read for every line, so that they are seen at the same moment.
    std::string levels;
    for (int line : lines) {
        if (!levels.empty())
            levels += ' ';
        levels += char('0' + (reading.Words.Words[line / 16] >> (line % 16) & 1));
    }
    return PrintLine(levels);
}

struct WriteOptions {
    CLI::Option *ValueGiven = nullptr;
    std::string Value;                                      // to both words
    std::vector<std::pair<std::string, std::string>> Words; // --word WORD VALUE
    std::vector<std::string> Set, Clear;                    // --set LIST, --clear LIST
};

// The lines of every list given to the option, as a mask; nothing, after the
// usage error, when one is not a list of lines.
std::optional<std::uint32_t> LineMask(const char *option, const std::vector<std::string> &lists)
{
    std::uint32_t mask = 0;
    for (const std::string &list : lists) {
        std::uint32_t lines = 0;
        if (!ParseLineList(list, lines)) {
            UsageError(std::string(option) + ": not a list of output lines such as w0_3 or w1_0-w1_7: " + list);
            return std::nullopt;
        }
        mask |= lines;
    }
    return mask;
}

// The two words to write: the device's outputs cannot be read back, so one
// call starts from 0000 in both; VALUE goes to both words, each --word to its
// own, then the lines of --set are set and those of --clear cleared.
int Write(const WriteOptions &options)
{
    if (options.ValueGiven->count() == 0 && options.Words.empty() && options.Set.empty() && options.Clear.empty())
        return UsageError("VALUE, --word, --set or --clear is required");
    std::uint32_t words = 0; // word 1 in the high half, as the lines are numbered
    if (options.ValueGiven->count() > 0) {
        const std::optional<std::uint16_t> value = WordArgument(options.Value);
        if (!value)
            return ExitUsage;
        words = std::uint32_t(*value) << 16 | *value;
    }
    bool given[2] = {false, false};
    for (const auto &[word, text] : options.Words) {
        if (word != "0" && word != "1")
            return UsageError("--word: not a word, 0 or 1: " + word);
        const int which = word[0] - '0';
        if (given[which])
            return UsageError("--word " + word + " given twice");
        given[which] = true;
        const std::optional<std::uint16_t> value = WordArgument(text);
        if (!value)
            return ExitUsage;
        const int shift = 16 * which;
        words = (words & ~(std::uint32_t(0xFFFF) << shift)) | std::uint32_t(*value) << shift;
    }
    const std::optional<std::uint32_t> set = LineMask("--set", options.Set);
    if (!set)
        return ExitUsage;
    const std::optional<std::uint32_t> clear = LineMask("--clear", options.Clear);
    if (!clear)
        return ExitUsage;
    if (const std::uint32_t both = *set & *clear) {
        int line = 0;
        while (!(both >> line & 1))
            ++line;
        return UsageError("--set and --clear both name " + LineName(line));
    }
    words = (words | *set) & ~*clear;

    Unlink unlink;
    if (auto failure = LinkAndDetect())
        return Fail(*failure);
    const KavroPortBuffer buffer{{std::uint16_t(words), std::uint16_t(words >> 16)}};
    const core::Outcome written = Attempt([&] { return core::WritePortWords(buffer); });
    if (!written.Succeeded)
        return Fail(written.Sentence);
    return 0;
}

} // namespace

Command AddDetect(CLI::App &program)
{
    return {program.add_subcommand("detect", "Print the device index in decimal"), Detect};
}

Command AddRead(CLI::App &program)
{
    CLI::App *command =
        program.add_subcommand("read", "Print the two port words: 00FF 1234; with --line, the lines' levels: 1");
    const auto options = std::make_shared<ReadOptions>();
    command
        ->add_option("--line", options->Lines,
                     "Print the level of these input lines instead, 0 or 1, in the order named, one\n"
                     "blank apart: w0_3, w0_0-w0_7,w1_15; may be given again")
        ->type_name("LIST")
        ->allow_extra_args(false);
    return {command, [options] { return Read(*options); }};
}

Command AddWrite(CLI::App &program)
{
    CLI::App *command = program.add_subcommand(
        "write", "Write to the port words: VALUE to both, or each word and line; the rest 0000");
    const auto options = std::make_shared<WriteOptions>();
    options->ValueGiven =
        command
            ->add_option("VALUE", options->Value,
                         "Hexadecimal, up to 8 digits, either case, no 0x; its low 16 bits go to both words")
            ->type_name("");
    command
        ->add_option("--word", options->Words,
                     "VALUE, hexadecimal as above, to word 0 or 1 alone; may be given for each word")
        ->type_name("WORD VALUE")
        ->allow_extra_args(false);
    command
        ->add_option("--set", options->Set,
                     "Set these output lines high: w0_3, w1_0-w1_7,w0_15; may be given again")
        ->type_name("LIST")
        ->allow_extra_args(false);
    command
        ->add_option("--clear", options->Clear,
                     "Set these output lines low, as --set names them; applied last")
        ->type_name("LIST")
        ->allow_extra_args(false);
    return {command, [options] { return Write(*options); }};
}

} // namespace cli

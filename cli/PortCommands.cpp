/*
 * Runs one port operation per command: link and detect, make a single library call through
 * Attempt, then print the result or hand the failure's sentence to Fail for the exit code. The Add
 * functions only declare the commands and return the handler to run later.
 */
#include "PortCommands.h"

#include "DeviceLink.h"

#include <CLI/CLI.hpp>

#include <memory>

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

int Read()
{
    Unlink unlink;
    if (auto failure = LinkAndDetect())
        return Fail(*failure);
    const core::PortReading reading = Attempt(core::ReadPort);
    if (!reading.Succeeded)
        return Fail(reading.Sentence);
    return PrintLine(core::PortText(reading.Words));
}

int Write(const std::string &value)
{
    // Parsed before linking, so a bad VALUE never reaches the device.
    const std::optional<std::uint16_t> word = WordArgument(value);
    if (!word)
        return ExitUsage;
    Unlink unlink;
    if (auto failure = LinkAndDetect())
        return Fail(*failure);
    const core::Outcome written = Attempt([&] { return core::WritePort(*word); });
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
    return {program.add_subcommand("read", "Print the two port words: 00FF 1234"), Read};
}

Command AddWrite(CLI::App &program)
{
    CLI::App *command = program.add_subcommand("write", "Write VALUE to both port words");
    // Parsing fills this string after AddWrite has returned; the handler's copy of the pointer
    // keeps it alive.
    const auto value = std::make_shared<std::string>();
    command
        ->add_option("VALUE", *value, "Hexadecimal, up to 8 digits, either case, no 0x; its low 16 bits are written")
        ->required()
        ->type_name("");
    return {command, [value] { return Write(*value); }};
}

} // namespace cli

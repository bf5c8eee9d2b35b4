/*
 * Shared helpers for the commands: output with its exit status, checks on option values, and the
 * device link. The printing helpers return the status, so a command can end by returning their
 * result. LinkAndDetect stops at the first step that fails and hands back its sentence; releasing
 * the library after a failed detection is left to an Unlink object in the caller.
 */
#include "Command.h"

#include "Conversion.h"
#include "DeviceLink.h"
#include "Exceptions.h"
#include "Output.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>

#ifndef OSTREL_VERSION
// Used only when the build defines no version.
#define OSTREL_VERSION "0"
#endif

namespace cli {
namespace {

constexpr const char *UsageHint = "Run with --help for more information.";

} // namespace

std::string ProgramVersion()
{
    return std::string(ProgramName) + ' ' + OSTREL_VERSION;
}

int Fail(const std::string &sentence)
{
    std::fprintf(stderr, "%s\n", sentence.c_str());
    return ExitFailure;
}

int UsageError(const std::string &message)
{
    std::fprintf(stderr, "%s\n%s\n", message.c_str(), UsageHint);
    return ExitUsage;
}

int PrintLine(const std::string &line)
{
    Output output;
    output.Text() = line + '\n';
    return output.Flush() ? 0 : Fail(output.FailureSentence());
}

std::optional<std::string> TallyLine(const std::string &command, std::uint64_t some, std::uint64_t all,
                                     const std::string &what)
{
    if (some == 0)
        return std::nullopt;
    return command + ": " + std::to_string(some) + " of " + std::to_string(all) + ' ' + what;
}

std::optional<std::uint16_t> WordArgument(const std::string &text)
{
    try {
        return core::WordToWrite(text);
    } catch (const core::EConvertError &error) {
        UsageError(error.Message + '.');
        return std::nullopt;
    }
}

CLI::Validator WholeNumber(std::uint64_t min, std::uint64_t max)
{
    // The bounds are captured by value because the validator outlives this call.
    return CLI::Validator(
        [min, max](std::string &text) -> std::string {
            std::uint64_t number = 0;
            // The largest 64-bit number has 20 digits, so longer text is refused, even when it
            // only has leading zeros.
            bool valid = !text.empty() && text.size() <= 20;
            for (const char c : text) {
                // Tests for overflow before multiplying. After 1844674407370955161 a final 5 just
                // fits, while a 6 lowers the quotient to 1844674407370955160 and is refused.
                if (c < '0' || c > '9' || number > (UINT64_MAX - unsigned(c - '0')) / 10) {
                    valid = false;
                    break;
                }
                number = number * 10 + unsigned(c - '0');
            }
            if (!valid || number < min || number > max)
                return "not a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ": " + text;
            // An empty string tells CLI11 that the value is accepted.
            return {};
        },
        "", "whole number");
}

CLI::Validator Seconds(double lowest, bool fromLowest, double highest, const std::string &range)
{
    return CLI::Validator(
        [=](std::string &text) -> std::string {
            double seconds = 0;
            // The finite check has to be explicit: NaN compares false with both bounds and would
            // otherwise pass.
            if (!CLI::detail::lexical_cast(text, seconds) || !std::isfinite(seconds)
                || (fromLowest ? seconds < lowest : seconds <= lowest) || seconds > highest)
                return "SECONDS must be a number " + range + ": " + text;
            return {};
        },
        "", "seconds");
}

Unlink::~Unlink()
{
    core::ReleaseLibrary();
    core::ForgetDevice();
}

std::optional<std::string> LinkAndDetect()
{
    const core::LinkOutcome link = core::LoadAndBind();
    if (link.Result != core::LinkResult::Linked)
        return link.Sentence;
    const core::Outcome detection = Attempt(core::DetectDevice);
    if (!detection.Succeeded)
        return detection.Sentence;
    return std::nullopt;
}

} // namespace cli

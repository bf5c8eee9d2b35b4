/*
 * Builds the usage text of the program's help from the options CLI11 holds, so it follows the
 * declarations without being kept by hand. For each command, CommandArguments collects the
 * arguments, using OptionWithNeeds to nest dependent options, and Wrapped lays them out in lines.
 * Help for a single command keeps CLI11's own usage line.
 */
#include "Help.h"

#include <algorithm>
#include <string>
#include <vector>

namespace cli {
namespace {

// Usage lines are wrapped at this width, continued under the command's first
// argument.
constexpr std::size_t UsageWidth = 100;

// "--format text|csv|vcd" from an option of type name "FORMAT" checked for
// being one of {text,csv,vcd}; "--interval MS"; "--changes".
std::string OptionUsage(const CLI::Option *option)
{
    std::string usage = option->get_name();
    // A type size of 0 marks a flag, which takes no value.
    if (option->get_type_size() == 0)
        return usage;
    std::string type = option->get_type_name();
    const std::size_t choices = type.find(":{");
    if (choices != std::string::npos && type.back() == '}') {
        // For "FORMAT:{text,csv,vcd}" the ":{" is at 6 and the length is 21, so 12 characters from
        // position 8 are kept: the list without its braces.
        type = type.substr(choices + 2, type.size() - choices - 3);
        std::replace(type.begin(), type.end(), ',', '|');
    }
    return type.empty() ? usage : usage + ' ' + type;
}

// The option, and inside it the options that need it.
std::string OptionWithNeeds(const CLI::Option *option, const std::vector<const CLI::Option *> &options)
{
    std::string usage = OptionUsage(option);
    for (const CLI::Option *other : options) {
        const auto needs = other->get_needs();
        // Recursion nests chains of needs, and ends only if the options reached do not need each
        // other in a circle. The cast is there because the set holds non-const pointers; nothing
        // is changed through it.
        if (needs.count(const_cast<CLI::Option *>(option)))
            usage += " [" + OptionWithNeeds(other, options) + ']';
    }
    return usage;
}

// A command's arguments: its positionals ("MESSAGE..." for one taking several),
// then each option in brackets, those that exclude each other in one pair of
// brackets.
std::vector<std::string> CommandArguments(const CLI::App *command)
{
    std::vector<std::string> arguments;
    for (const CLI::Option *positional : command->get_options([](const CLI::Option *o) { return o->get_positional(); }))
    {
        const std::string name = positional->get_name(true) + (positional->get_expected_max() > 1 ? "..." : "");
        arguments.push_back(positional->get_required() ? name : '[' + name + ']');
    }
    const std::vector<const CLI::Option *> options = command->get_options([command](const CLI::Option *o) {
        return o->nonpositional() && o != command->get_help_ptr() && o != command->get_help_all_ptr();
    });
    std::vector<const CLI::Option *> shown;
    for (const CLI::Option *option : options) {
        // An option that needs another is printed inside that one, and one already listed as an
        // alternative must not appear again: CLI11 records an exclusion on both options, so the
        // pair would otherwise be printed twice.
        if (!option->get_needs().empty() || std::find(shown.begin(), shown.end(), option) != shown.end())
            continue;
        std::string argument = OptionWithNeeds(option, options);
        for (const CLI::Option *other : options)
            if (option->get_excludes().count(const_cast<CLI::Option *>(other))) {
                argument += " | " + OptionWithNeeds(other, options);
                shown.push_back(other);
            }
        arguments.push_back('[' + argument + ']');
    }
    return arguments;
}

// "<lead><words, one space apart>", wrapped.
std::string Wrapped(const std::string &lead, const std::vector<std::string> &words)
{
    std::string text = lead;
    std::size_t lineStart = 0;
    // One wider than the lead, for the space before the first argument, so continued lines align
    // with it.
    const std::string indent(lead.size() + 1, ' ');
    for (const std::string &word : words) {
        // The second condition breaks only a line that already holds an argument, so an overlong
        // first one stays beside the command.
        if (text.size() - lineStart + 1 + word.size() > UsageWidth && text.size() - lineStart > indent.size()) {
            text += '\n';
            lineStart = text.size();
            text += indent + word;
        } else {
            text += ' ' + word;
        }
    }
    return text + '\n';
}

} // namespace

HelpFormatter::HelpFormatter()
{
    column_width(28);
    label("Subcommands", "Commands");
}

std::string HelpFormatter::make_usage(const CLI::App *app, std::string name) const
{
    if (app->get_parent())
        return CLI::Formatter::make_usage(app, name);
    const std::string margin = "       ";
    std::string usage;
    // The filter that accepts everything matters: without one, CLI11 returns only the subcommands
    // that were parsed.
    for (const CLI::App *command : app->get_subcommands([](const CLI::App *) { return true; }))
        usage += Wrapped(margin + name + ' ' + command->get_name(), CommandArguments(command));
    std::string own;
    for (const CLI::Option *option : app->get_options([](const CLI::Option *o) { return o->nonpositional(); }))
        own += (own.empty() ? "" : " | ") + option->get_name();
    usage += margin + name + ' ' + own + '\n';
    // The margin is as wide as "Usage: ", which takes its place on the first line and leaves the
    // rest aligned.
    return get_label("Usage") + ": " + usage.substr(margin.size());
}

} // namespace cli

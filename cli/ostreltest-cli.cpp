// ostreltest-cli: the device from a terminal or a script. Every command but
// scpi links, detects, does its work and unlinks, on the same device link as
// the window, with the window's sentences; scpi talks to an instrument on the
// network instead, such as serve. Each command is a file of its own (Command.h);
// main() puts them on the command line, parses it and runs the one given.
// Exit status: 0 done, 1 failed (the sentence on standard error), 2 usage
// error (nothing has reached the device), 3 selftest found a faulty line;
// selftest stopped by a request ends as the request would have ended it.
#include "Command.h"
#include "DynamicLibrary.h"
#include "Exceptions.h"
#include "Help.h"
#include "Play.h"
#include "PortCommands.h"
#include "Scpi.h"
#include "SelfTest.h"
#include "Serve.h"
#include "System.h"
#include "Watch.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <vector>

int main(int argc, char **argv)
{
    platform::RemoveWorkingDirectoryFromLibrarySearch();
    os::PrepareProcess();

    CLI::App app{"Exercises the USB digital input/output device through its library KavroUSB.dll.\n"
                 "Every command but scpi links, detects, does its work and unlinks;\n"
                 "scpi sends messages to an instrument, such as serve's.",
                 cli::ProgramName};
    // Arguments are taken as written on Windows too: "/p.txt" is a path there
    // (the current drive's root), not an option. Commands take the setting
    // from the program, so it comes before them.
    app.allow_windows_style_options(false);
    app.set_help_flag();
    app.set_help_all_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("--version", cli::ProgramVersion(), "Print the version and exit");
    app.require_subcommand(0, 1);
    app.formatter(std::make_shared<cli::HelpFormatter>());
    app.footer("Exit status: 0 done, 1 failed (the reason on standard error), 2 usage error,\n"
               "3 selftest found a faulty line (the report says which).\n"
               "scpi fails too when the instrument reports errors: they are printed on standard error.\n"
               "selftest leaves the outputs low (0000), or at the value of --leave.\n"
               "Stop watch or play with Ctrl-C: the output is completed first, status 0.\n"
               "Stop selftest with Ctrl-C: the report says it was interrupted, the outputs are left\n"
               "as --leave says, and it ends as Ctrl-C ends a program (status 130 in a shell).\n"
               "Stop serve with Ctrl-C (or SIGTERM): it ends an acquisition and closes every\n"
               "connection, the outputs left as they are (a *TST? under way gives them back\n"
               "the value they had before it), status 0.");

    const std::vector<cli::Command> commands{
        cli::AddDetect(app), cli::AddRead(app),     cli::AddWrite(app),
        cli::AddWatch(app),  cli::AddSelfTest(app), cli::AddPlay(app),
        cli::AddServe(app),  cli::AddScpi(app),
    };
    for (const cli::Command &command : commands)
        command.Parsed->group("Commands");

    std::vector<std::string> arguments = os::Arguments(argc, argv);
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    std::reverse(arguments.begin(), arguments.end());
    // CLI11 would call an unknown command an unexpected argument; say what it is.
    const std::string first = arguments.empty() ? std::string() : arguments.back();
    const auto named = app.get_subcommands([&first](const CLI::App *command) { return command->check_name(first); });
    if (!arguments.empty() && !first.starts_with('-') && named.empty())
        return cli::UsageError("Unknown command: " + first);
    try {
        app.parse(arguments);
    } catch (const CLI::ParseError &error) {
        if (error.get_exit_code() == 0)
            return app.exit(error);
        return cli::UsageError(error.what());
    }
    const auto given = std::find_if(commands.begin(), commands.end(),
                                    [](const cli::Command &command) { return bool(*command.Parsed); });
    if (given == commands.end()) {
        std::string names;
        for (std::size_t i = 0; i < commands.size(); ++i)
            names += (i == 0 ? "" : i + 1 < commands.size() ? ", " : " or ") + commands[i].Parsed->get_name();
        return cli::UsageError("A command is required: " + names);
    }

    // The commands' calls into the device library report its faults as
    // failed calls (cli::Attempt); what is left is the core's errors, such as
    // a timer the system cannot give.
    try {
        return given->Run();
    } catch (const core::Exception &error) {
        return cli::Fail(error.Message);
    }
}

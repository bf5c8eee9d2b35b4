// The program's help: CLI11's, made from the declared commands and options,
// with the commands called commands and the synopsis of every command on the
// first page.
#pragma once

#include <CLI/CLI.hpp>

namespace cli {

class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter();

    // The program's usage: one line for each command, its positionals and
    // options as declared ("[--count N | --duration SECONDS]" for options that
    // exclude each other, "[--record FILE [--format csv|vcd]]" for one that
    // needs another), then the program's own options. A command's own usage
    // is CLI11's.
    std::string make_usage(const CLI::App *app, std::string name) const override;
};

} // namespace cli

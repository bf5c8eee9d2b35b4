// The command tree's headers as the command tables write them, and whether the
// mnemonics of a received header name them: "SYSTem:ERRor:[NEXT]" is three
// nodes, the last one optional, each with its short and long form.
#pragma once

#include "Parser.h"

#include <string>
#include <string_view>
#include <vector>

namespace scpi {

// A node of the command tree as the table writes it: "SYSTem", or "[SENSe]"
// for one that may be left out; with the two forms a header may give it in.
struct Node {
    std::string Form;
    bool Optional = false;
    std::string Short, Long; // "SYST", "SYSTEM"

    bool NamedBy(const std::string &word) const { return word == Short || word == Long; }
};

// One node from its form ("SYSTem", without brackets).
Node MakeNode(std::string_view form, bool optional);

// The nodes of a header pattern such as "[SENSe]:DIGital:DATA:[WORD]".
std::vector<Node> ParseHeaderPattern(std::string_view pattern);

// Whether the mnemonics name the nodes, optional nodes left out or not. The
// earlier nodes are tried first, so that "DIG:DATA?" reaches
// DIGital:DATA:WORD through the optional SENSe.
bool Matches(const std::vector<Node> &nodes, const std::vector<Mnemonic> &input);

} // namespace scpi

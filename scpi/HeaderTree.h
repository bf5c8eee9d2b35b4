// The command tree's headers as the command tables write them, and whether the
// mnemonics of a received header name them: "SYSTem:ERRor:[NEXT]" is three
// nodes, the last one optional, each with its short and long form.
#pragma once

#include "Parser.h"

#include <algorithm>
#include <cstddef>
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

// Whether the mnemonics from `j` on name the nodes from `i` on, optional
// nodes left out or not. The earlier nodes are tried first, so that
// "DIG:DATA?" reaches DIGital:DATA:WORD through the optional SENSe. Inline, as
// every unit of every message is matched.
inline bool Matches(const std::vector<Node> &nodes, const std::vector<Mnemonic> &input, std::size_t i = 0,
                    std::size_t j = 0)
{
    if (j == input.size())
        return std::all_of(nodes.begin() + std::ptrdiff_t(i), nodes.end(), [](const Node &n) { return n.Optional; });
    if (i == nodes.size())
        return false;
    if (nodes[i].NamedBy(input[j].Name) && Matches(nodes, input, i + 1, j + 1))
        return true;
    return nodes[i].Optional && Matches(nodes, input, i + 1, j);
}

} // namespace scpi

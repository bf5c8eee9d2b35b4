#include "HeaderTree.h"

#include <algorithm>
#include <cstddef>

namespace scpi {

namespace {

// Whether the mnemonics from `j` on name the nodes from `i` on.
bool Match(const std::vector<Node> &nodes, std::size_t i, const std::vector<Mnemonic> &input, std::size_t j)
{
    if (j == input.size())
        return std::all_of(nodes.begin() + std::ptrdiff_t(i), nodes.end(), [](const Node &n) { return n.Optional; });
    if (i == nodes.size())
        return false;
    if (nodes[i].NamedBy(input[j].Name) && Match(nodes, i + 1, input, j + 1))
        return true;
    return nodes[i].Optional && Match(nodes, i + 1, input, j);
}

} // namespace

Node MakeNode(std::string_view form, bool optional)
{
    Node node;
    node.Form = std::string(form);
    node.Optional = optional;
    for (const char c : form) {
        if (!(c >= 'a' && c <= 'z'))
            node.Short += c;
        node.Long += c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    }
    return node;
}

std::vector<Node> ParseHeaderPattern(std::string_view pattern)
{
    std::vector<Node> nodes;
    while (!pattern.empty()) {
        const std::size_t colon = pattern.find(':');
        std::string_view part = pattern.substr(0, colon);
        const bool optional = part.size() > 2 && part.front() == '[' && part.back() == ']';
        if (optional)
            part = part.substr(1, part.size() - 2);
        nodes.push_back(MakeNode(part, optional));
        pattern = colon == std::string_view::npos ? std::string_view() : pattern.substr(colon + 1);
    }
    return nodes;
}

bool Matches(const std::vector<Node> &nodes, const std::vector<Mnemonic> &input)
{
    return Match(nodes, 0, input, 0);
}

} // namespace scpi

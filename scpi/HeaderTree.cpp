/*
 * Turns the header patterns of the command tables into nodes whose short and long forms are upper
 * case, ready for Matches to compare with a received header's mnemonics.
 */
#include "HeaderTree.h"

namespace scpi {

Node MakeNode(std::string_view form, bool optional)
{
    Node node;
    node.Form = std::string(form);
    node.Optional = optional;
    for (const char c : form) {
        // Digits and other characters stay in both forms; only lower-case letters leave the short
        // one.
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
        // A trailing colon adds no node, but a doubled one gives an empty node.
        pattern = colon == std::string_view::npos ? std::string_view() : pattern.substr(colon + 1);
    }
    return nodes;
}

} // namespace scpi

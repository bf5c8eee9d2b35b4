// Fuzzes HiSLIP's message assembler: any bytes, cut into pieces of a size the
// first byte chooses, and the bound on a payload taken from the second.
// Besides not crashing or leaking: no payload passes the bound or differs
// from its header's length; the messages written again are the stream's
// bytes up to where it was lost or waits (nothing dropped, nothing made up);
// what waits is what Buffered says; a lost stream has a FatalError code and
// reason, and stays lost; and the messages written again and fed in one
// piece come out the same.
#include "Hislip.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void Broken(const char *what, std::string_view bytes)
{
    std::fprintf(stderr, "hislip: %s (%zu bytes)\n", what, bytes.size());
    std::abort();
}

std::string Written(const std::vector<hislip::Message> &messages)
{
    std::string out;
    for (const hislip::Message &m : messages)
        hislip::AppendMessage(out, m.Type(), m.Head.Control, m.Head.Parameter, m.Payload);
    return out;
}

bool Same(const std::vector<hislip::Message> &a, const std::vector<hislip::Message> &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i].Head == b[i].Head) || a[i].Payload != b[i].Payload)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    const std::uint64_t most = std::uint64_t(data[1]) * 16;
    const std::string_view stream(reinterpret_cast<const char *>(data) + 2, size - 2);

    hislip::MessageAssembler assembler(most);
    std::vector<hislip::Message> messages;
    bool followed = true;
    for (std::size_t at = 0; at < stream.size() && followed; at += piece)
        followed = assembler.Feed(stream.substr(at, piece), messages);

    for (const hislip::Message &m : messages) {
        if (m.Payload.size() > most)
            Broken("a payload past the bound", m.Payload);
        if (m.Head.Length != m.Payload.size())
            Broken("a payload of another length than its header's", m.Payload);
        if (!hislip::KnownType(m.Head.Type))
            Broken("a message of a reserved type", m.Payload);
    }
    const std::string again = Written(messages);
    if (stream.substr(0, again.size()) != again)
        Broken("the messages are not the stream's bytes", stream);
    if (followed) {
        if (assembler.Failure())
            Broken("a fault on a stream still followed", stream);
        if (again.size() + assembler.Buffered() != stream.size())
            Broken("bytes lost or made up", stream);
    } else {
        if (!assembler.Failure() || assembler.Failure()->Reason.empty())
            Broken("a lost stream without its fault", stream);
        if (assembler.Feed(again, messages))
            Broken("a lost stream read again", stream);
    }

    hislip::MessageAssembler whole(most);
    std::vector<hislip::Message> replayed;
    if (!whole.Feed(again, replayed) || !Same(replayed, messages) || whole.Buffered() != 0)
        Broken("the messages written again read otherwise", again);
    return 0;
}

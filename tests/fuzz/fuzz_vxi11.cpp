// Fuzzes VXI-11's links as a hostile client meets them: any bytes, cut into
// pieces of a size the first byte chooses, through the record assembler;
// each record a call on the core channel (and every fourth one on the abort
// channel too), over the server's session hub and the fake device, whose
// acquisition moves on and ends between records. Besides not crashing or
// leaking: every reply is one record that decodes as a reply to a call that
// was made, in the order the calls came, each call answered at most once;
// every service request is a device_intr_srq call; and once the links stop,
// nothing is left waiting.
#include "FakeDevice.h"
#include "Links.h"
#include "Rpc.h"
#include "SessionHub.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace server::vxi11;

namespace {

[[noreturn]] void Broken(const char *what)
{
    std::fprintf(stderr, "vxi11: %s\n", what);
    std::abort();
}

// A record's body, its mark checked.
std::string Body(const std::string &record)
{
    if (record.size() < 4)
        Broken("a record shorter than its mark");
    const std::uint32_t mark = (std::uint32_t(std::uint8_t(record[0])) << 24)
        | (std::uint32_t(std::uint8_t(record[1])) << 16) | (std::uint32_t(std::uint8_t(record[2])) << 8)
        | std::uint32_t(std::uint8_t(record[3]));
    if (mark != (0x80000000U | std::uint32_t(record.size() - 4)))
        Broken("a record whose mark is not its one fragment");
    return record.substr(4);
}

class Calls final : public InterruptChannel {
public:
    void Send(std::string record) override
    {
        const std::string body = Body(record);
        rpc::XdrReader reader(body);
        const rpc::Incoming incoming = rpc::ReadCall(reader);
        if (incoming.What != rpc::Incoming::Kind::Call || incoming.Header.Procedure != procedure::DeviceInterruptSrq)
            Broken("a service request that is no device_intr_srq");
    }
};

struct FuzzClient final : server::vxi11::Client {
    void Send(std::string record) override { Sent.push_back(std::move(record)); }
    const std::string &Name() const override { return Peer; }
    void Idle() override {}
    void Close(const std::string &) override {}
    void OpenInterrupt(std::uint16_t port, std::function<void(std::unique_ptr<InterruptChannel>)> done) override
    {
        if (port % 2 == 0)
            done(std::make_unique<Calls>());
        else
            done(nullptr);
    }

    std::string Peer = "127.0.0.1:40000";
    std::vector<std::string> Sent;
};

// The replies sent since the last look answer calls in the order they came.
void CheckReplies(FuzzClient &client, std::deque<std::uint32_t> &unanswered)
{
    for (const std::string &record : client.Sent) {
        const std::string body = Body(record);
        rpc::XdrReader reader(body);
        const std::uint32_t xid = reader.U32();
        if (reader.U32() != 1)
            Broken("a reply that is no REPLY");
        while (!unanswered.empty() && unanswered.front() != xid)
            unanswered.pop_front(); // a call that gets no reply: what was no call
        if (unanswered.empty())
            Broken("a reply to no call, or out of order");
        unanswered.pop_front();
    }
    client.Sent.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    const std::string_view stream(reinterpret_cast<const char *>(data) + 1, size - 1);

    asio::io_context io;
    testing::FakeDevice device;
    server::SessionHub hub(io, device, {"Model", "1.0"});
    {
        Links links(io, hub, 9011);
        FuzzClient client;
        links.Open(client);
        std::deque<std::uint32_t> unanswered;

        rpc::RecordAssembler assembler(MostRecord);
        std::vector<std::string> records;
        std::size_t count = 0;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            records.clear();
            if (!assembler.Feed(stream.substr(at, piece), records))
                break;
            for (const std::string &record : records) {
                if (record.size() >= 4)
                    unanswered.push_back((std::uint32_t(std::uint8_t(record[0])) << 24)
                                         | (std::uint32_t(std::uint8_t(record[1])) << 16)
                                         | (std::uint32_t(std::uint8_t(record[2])) << 8)
                                         | std::uint32_t(std::uint8_t(record[3])));
                links.Receive(client, record);
                if (++count % 4 == 0)
                    if (const std::optional<std::string> reply = links.ReceiveAbort(record))
                        Body(*reply);
                // The acquisition moves on, and may end.
                if (device.Acquisition().Running) {
                    device.Tick(int(record.size() % 5));
                    if (!device.Acquisition().Running)
                        hub.AcquisitionEnded();
                }
                io.restart();
                io.poll();
                CheckReplies(client, unanswered);
            }
        }
        links.Stop();
        if (links.Busy(client) && !client.Sent.empty())
            Broken("a reply after the links stopped");
        links.Close(client);
        io.restart();
        io.poll();
        CheckReplies(client, unanswered);
    }
    io.restart();
    io.poll();
    return 0;
}

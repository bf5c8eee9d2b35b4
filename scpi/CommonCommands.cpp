// The IEEE 488.2 common commands: *CLS, *ESE, *ESR?, *IDN?, *OPC, *RST,
// *SRE, *STB?, *TRG, *TST?, *WAI.
#include "Session.h"

#include "Commands.h"
#include "Parameters.h"

#include <algorithm>

namespace scpi {

namespace {

// An *IDN? field: no commas or semicolons, which would split the reply.
std::string Field(std::string text)
{
    // Bytes above 0x7E become spaces whether char is signed or not: a signed one is negative and
    // falls under the c < 0x20 test.
    std::replace_if(text.begin(), text.end(), [](char c) { return c == ',' || c == ';' || c < 0x20 || c > 0x7E; }, ' ');
    return text;
}

} // namespace

std::span<const Session::Entry> Session::CommonCommands()
{
    using S = Session;
    static const Entry entries[] = {
        // IEEE 488.2 common commands
        {"*CLS", false, [](S &s, const Params &p) {
             NoParams(p);
             s.Errors.Clear();
             s.Status.ClearEvents();
             // Drops an *OPC still pending on a run; runs are numbered from 1, so 0 stands for
             // none.
             s.OpcRun = 0;
         }},
        {"*ESE", false, [](S &s, const Params &p) { s.Status.Ese = unsigned(Integer(OneParam(p), 0, 255)); }},
        {"*ESE", true, [](S &s, const Params &p) { NoParams(p); s.Reply(std::to_string(s.Status.Ese)); }},
        {"*ESR", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.Status.Esr));
             s.Status.Esr = 0;
         }},
        {"*IDN", true, [](S &s, const Params &p) { NoParams(p); s.Reply(s.IdentificationReply()); }},
        {"*OPC", false, [](S &s, const Params &p) {
             NoParams(p);
             const AcquisitionState state = s.Shared.Dev.Acquisition();
             // While a run is going only its number is noted, and the event bit is not set here;
             // without one the operation is complete at once.
             if (state.Running)
                 s.OpcRun = state.Run;
             else
                 s.Status.Esr |= esr::OperationComplete;
         }},
        {"*OPC", true, [](S &s, const Params &p) { NoParams(p); s.WaitForAcquisition(true); }},
        {"*RST", false, [](S &s, const Params &p) { NoParams(p); s.Reset(); }},
        {"*SRE", false, [](S &s, const Params &p) {
             // The request-service bit is accepted in the parameter but masked out, so *SRE? never
             // shows it set by this command.
             s.Status.Sre = unsigned(Integer(OneParam(p), 0, 255)) & ~stb::RequestService;
         }},
        {"*SRE", true, [](S &s, const Params &p) { NoParams(p); s.Reply(std::to_string(s.Status.Sre)); }},
        {"*STB", true, [](S &s, const Params &p) { NoParams(p); s.Reply(std::to_string(s.StatusByte())); }},
        {"*TRG", false, [](S &s, const Params &p) { NoParams(p); s.BusTrigger(); }},
        {"*TST", true, [](S &s, const Params &p) { NoParams(p); s.SelfTest(); }},
        {"*WAI", false, [](S &s, const Params &p) { NoParams(p); s.WaitForAcquisition(false); }},
    };
    return entries;
}

// Builds the four fields and shortens only the model to fit the limit. With serial number "0" and
// version "1.2.3" the others and the three commas take 10 + 3 + 1 + 5 = 19 characters, leaving 53
// for the model; if they take 72 or more, the model becomes empty. A missing device gives serial
// number "0", the same as index 0.
IdentificationFields Identify(const Identity &identity, std::optional<std::uint32_t> index)
{
    constexpr std::size_t MostLength = 72;
    IdentificationFields fields{"OstrelTest", Field(identity.Model), index ? std::to_string(*index) : "0",
                                Field(identity.Version)};
    const std::size_t others = fields.Manufacturer.size() + std::string(",,,").size() + fields.SerialNumber.size()
                               + fields.FirmwareVersion.size();
    if (others + fields.Model.size() > MostLength)
        fields.Model.resize(others < MostLength ? MostLength - others : 0);
    return fields;
}

std::string Session::IdentificationReply() const
{
    const IdentificationFields fields = Identify(Shared.Identification, Shared.Dev.Index());
    return fields.Manufacturer + ',' + fields.Model + ',' + fields.SerialNumber + ',' + fields.FirmwareVersion;
}

void Session::SelfTest()
{
    const SelfTestResult result = Shared.SelfTest(Connection);
    constexpr int FirstLineCode = 100; // line 0 is 100, w1_15 is 131
    // Each faulty line becomes its own error, while the reply stays a single digit.
    for (const LineFault &fault : result.Faults)
        Report({FirstLineCode + fault.Line, fault.Sentence});
    // A test that could not finish passes no line: it answers 1 as well.
    if (!result.Succeeded()) {
        // Check throws on a failed outcome; catching it here turns it into a queued error, so that
        // the query still gets its reply.
        try {
            Check(result);
        } catch (const Failure &failure) {
            Report(failure.Reason);
        }
    }
    Reply(result.Succeeded() && result.Faults.empty() ? "0" : "1");
}

void Session::Reset()
{
    // The outcome is held until the end: checking it here would throw and leave the session's
    // formats, points, interval and trigger as they were when the device could not be written.
    const DeviceOutcome written = Shared.Reset(Connection);
    DigitalFormat = WordFormat::Decimal;
    IntegerData = false;
    Order = ByteOrder::Normal;
    Points = DefaultPoints;
    IntervalUs = std::uint32_t(IntervalRange.Default);
    ResetTrigger();
    OpcRun = 0;
    Check(written);
}

} // namespace scpi

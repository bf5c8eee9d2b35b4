// The trigger's commands: where an acquisition's trigger comes from (at once,
// the bus, a pattern or an edge on the inputs), the pattern and the edge, the
// samples kept from before it, triggering by hand, and where the trigger
// fell in the data fetched.
#include "Session.h"

#include "Commands.h"
#include "Parameters.h"

namespace scpi {

namespace {

// Tops out at 999999, one below the most points, so that the largest acquisition still has room
// for a sample at the trigger.
constexpr NumericRange PreTriggerRange{0, Session::MostPoints - 1, 0};
constexpr NumericRange PatternValueRange{0, 0xFFFFFFFF, 0};
constexpr NumericRange PatternMaskRange{0, 0xFFFFFFFF, 0xFFFFFFFF};

std::string LineReply(int line)
{
    return 'W' + std::to_string(line / 16) + '_' + std::to_string(line % 16);
}

} // namespace

std::span<const Session::Entry> Session::TriggerCommands()
{
    using S = Session;
    using core::TriggerKind;
    // Static, because the span returned points into this table and must outlive the call. The
    // lambdas capture nothing, which lets them convert to the plain function pointers in Entry.
    static const Entry entries[] = {
        // The trigger
        {"TRIGger:[SEQuence]:[IMMediate]", false, [](S &s, const Params &p) {
             NoParams(p);
             if (!s.Shared.Fire(s.Connection, true))
                 Fail(-211, "no acquisition waits for a trigger");
         }},
        {"TRIGger:[SEQuence]:SOURce", false, [](S &s, const Params &p) {
             // The position of the word chosen is cast straight to TriggerFrom, so this list, the
             // enumerators and the names in the query below must keep one order: "PATTern" is 2,
             // Pattern, and is answered as "PATT".
             s.Source = TriggerFrom(Choice(OneParam(p), {"IMMediate", "BUS", "PATTern", "EDGE"}));
         }},
        {"TRIGger:[SEQuence]:SOURce", true, [](S &s, const Params &p) {
             NoParams(p);
             static const char *const names[] = {"IMM", "BUS", "PATT", "EDGE"};
             s.Reply(names[int(s.Source)]);
         }},
        {"TRIGger:[SEQuence]:PATTern", false, [](S &s, const Params &p) {
             // One or two parameters: none is -109, three or more -108. This must come before p[0]
             // is read.
             if (p.empty())
                 Fail(-109);
             if (p.size() > 2)
                 Fail(-108);
             // Both numbers are converted before either is stored, so a mask that is refused
             // leaves the old pattern whole.
             const auto value = std::uint32_t(IntegerSetting(p[0], PatternValueRange));
             // Without a second parameter the mask goes back to all 32 bits; the mask set earlier
             // is not kept.
             const auto mask = std::uint32_t(p.size() == 2 ? IntegerSetting(p[1], PatternMaskRange) : 0xFFFFFFFF);
             s.Pattern.Value = value;
             s.Pattern.Mask = mask;
         }},
        {"TRIGger:[SEQuence]:PATTern", true, [](S &s, const Params &p) {
             // The value and the mask; with MIN|MAX|DEF, those of each.
             const auto value = QueriedLimit(p, PatternValueRange).value_or(s.Pattern.Value);
             // The same parameter is looked up in each range, so DEF answers 0 for the value but
             // 0xFFFFFFFF for the mask.
             const auto mask = QueriedLimit(p, PatternMaskRange).value_or(s.Pattern.Mask);
             // Started only after both lookups, so that a bad parameter leaves no half-written
             // reply behind.
             std::string &reply = s.NextReply();
             AppendWord(reply, std::uint32_t(value), 32, s.DigitalFormat);
             reply += ',';
             AppendWord(reply, std::uint32_t(mask), 32, s.DigitalFormat);
         }},
        {"TRIGger:[SEQuence]:PATTern:CONDition", false, [](S &s, const Params &p) {
             const bool equal = Choice(OneParam(p), {"EQUal", "NEQual"}) == 0;
             // Changes only how the pattern is compared; its value and mask stay.
             s.Pattern.Kind = equal ? TriggerKind::Equal : TriggerKind::NotEqual;
         }},
        {"TRIGger:[SEQuence]:PATTern:CONDition", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(s.Pattern.Kind == TriggerKind::Equal ? "EQU" : "NEQ");
         }},
        {"TRIGger:[SEQuence]:EDGE:LINE", false, [](S &s, const Params &p) { const LineAddress line = LineByName(OneParam(p));
             s.Edge.Line = line.Word * 16 + line.Bit; }},
        {"TRIGger:[SEQuence]:EDGE:LINE", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(LineReply(s.Edge.Line));
         }},
        {"TRIGger:[SEQuence]:EDGE:SLOPe", false, [](S &s, const Params &p) {
             // In the order of the words given to Choice below, whose result indexes it:
             // "NEGative" is 1, Falling.
             static const TriggerKind slopes[] = {TriggerKind::Rising, TriggerKind::Falling, TriggerKind::Either};
             s.Edge.Kind = slopes[Choice(OneParam(p), {"POSitive", "NEGative", "EITHer"})];
         }},
        {"TRIGger:[SEQuence]:EDGE:SLOPe", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(s.Edge.Kind == TriggerKind::Rising ? "POS" : s.Edge.Kind == TriggerKind::Falling ? "NEG" : "EITH");
         }},
        {"ACQuire:POINts:PRETrigger", false, [](S &s, const Params &p) {
             s.PreTrigger = std::uint32_t(IntegerSetting(OneParam(p), PreTriggerRange));
         }},
        {"ACQuire:POINts:PRETrigger", true, [](S &s, const Params &p) {
             s.Reply(std::to_string(QueriedLimit(p, PreTriggerRange).value_or(s.PreTrigger)));
         }},
        {"FETCh:TRIGger:INDex", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.Fetchable().TriggerIndex));
         }},
        {"FETCh:TRIGger:TIMe", true, [](S &s, const Params &p) {
             NoParams(p);
             const AcquisitionState state = s.Fetchable();
             // A trigger may have come before the first sample, so passing Fetchable is not
             // enough. The state is copied once, so the check and the reply see the same
             // acquisition.
             if (!state.TriggerMicroseconds)
                 Fail(-230, "no sample taken yet");
             s.Reply(std::to_string(*state.TriggerMicroseconds));
         }},
    };
    return entries;
}

} // namespace scpi

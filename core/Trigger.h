// Triggers on the inputs, written once for the instrument's acquisition and for
// watch: the condition a sample of the 32 input lines meets (equal to a value
// under a mask, not equal, an edge on one line) and the window that keeps the
// samples before the trigger. Standard C++ only; no clock, no thread, no lock.
#pragma once

#include "LineNames.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Both input words as one value: word 0 in the low 16 bits, word 1 in the
// high 16, so that line w1_4 is bit 20.
constexpr std::uint32_t InputBits(std::uint16_t word0, std::uint16_t word1)
{
    return std::uint32_t(word0) | std::uint32_t(word1) << 16;
}

enum class TriggerKind {
    Equal,    // the inputs under Mask equal Value under Mask
    NotEqual, // they differ
    Rising,   // Line low in the sample before, high in this one
    Falling,  // high before, low now
    Either,   // either of the two
};

struct TriggerCondition {
    TriggerKind Kind = TriggerKind::Equal;
    std::uint32_t Value = 0;
    std::uint32_t Mask = 0xFFFFFFFF;
    int Line = 0; // 0 to 31: w0_0 to w1_15

    bool IsEdge() const { return Kind == TriggerKind::Rising || Kind == TriggerKind::Falling || Kind == TriggerKind::Either; }

    // Whether a sample whose inputs are `now` meets the condition, `before`
    // being the inputs of the sample before it: an edge needs one, so the
    // first sample never makes an edge.
    bool Met(std::optional<std::uint32_t> before, std::uint32_t now) const
    {
        switch (Kind) {
        case TriggerKind::Equal:
            return ((now ^ Value) & Mask) == 0;
        case TriggerKind::NotEqual:
            return ((now ^ Value) & Mask) != 0;
        case TriggerKind::Rising:
        case TriggerKind::Falling:
        case TriggerKind::Either:
            break;
        }
        if (!before)
            return false;
        const bool was = (*before >> Line) & 1u;
        const bool is = (now >> Line) & 1u;
        if (Kind == TriggerKind::Rising)
            return !was && is;
        if (Kind == TriggerKind::Falling)
            return was && !is;
        return was != is;
    }
};

// A condition as written on the command line: "0010/00FF" (the inputs equal
// 0010 under the mask 00FF), "0010" (every line compared), "ne:0010/00FF"
// (not equal; "eq:" is the default), "rise:w0_3", "fall:w0_3",
// "either:w0_3". VALUE and MASK are 1 to 8 hexadecimal digits, word 1 in the
// upper four. Nothing, with the reason in `why`, for anything else.
std::optional<TriggerCondition> ParseTrigger(std::string_view text, std::string &why);

// Finds the trigger in a stream of samples, and keeps the `pre` samples that
// came before it. The trigger is armed once `pre` samples are held: the first
// sample after that which meets the condition (or, with Fire(), any sample)
// is the trigger's, so it always has exactly `pre` samples before it.
// `Sample` is the caller's own (the instrument's, watch's); the window only
// holds copies of it.
template <typename Sample>
class TriggerWindow {
public:
    // `condition`: nothing for a trigger that comes only through Fire().
    TriggerWindow(std::optional<TriggerCondition> condition, std::size_t pre)
        : Condition(condition), Pre(pre)
    {
        Ring.reserve(pre);
    }

    // A trigger from outside the inputs (the bus, a forced one): the next
    // sample once the window is armed is the trigger's.
    void Fire() { Fired = true; }
    bool Armed() const { return Ring.size() >= Pre; }

    // Takes the next sample, whose inputs are `bits`: whether it is the
    // trigger's. A sample that is not is kept as one of those before, the
    // oldest making room once `pre` are held.
    bool Offer(const Sample &sample, std::uint32_t bits)
    {
        const bool armed = Armed();
        const bool met = armed && (Fired || (Condition && Condition->Met(Previous, bits)));
        Previous = bits;
        if (met)
            return true;
        if (Pre == 0)
            return false;
        if (Ring.size() < Pre) {
            Ring.push_back(sample);
        } else {
            Ring[Oldest] = sample;
            Oldest = (Oldest + 1) % Pre;
        }
        return false;
    }

    // Gives each sample kept before the trigger to `take`, oldest first, and
    // forgets them.
    template <typename Take>
    void TakeEach(Take take)
    {
        for (std::size_t i = 0; i < Ring.size(); ++i)
            take(Ring[(Oldest + i) % Ring.size()]);
        Ring.clear();
        Oldest = 0;
    }

    // Appends the samples kept before the trigger to `out`, oldest first, and
    // forgets them.
    void TakeBefore(std::vector<Sample> &out)
    {
        TakeEach([&out](const Sample &sample) { out.push_back(sample); });
    }

private:
    std::optional<TriggerCondition> Condition;
    std::size_t Pre;
    bool Fired = false;
    std::optional<std::uint32_t> Previous; // the inputs of the sample before
    std::vector<Sample> Ring;              // at most Pre samples, Oldest first once full
    std::size_t Oldest = 0;
};

} // namespace core

// The failed outcomes the device adapter and the sampler give the instrument.
#pragma once

#include "Device.h"

#include <string>
#include <utility>

namespace server {

// A failed outcome of the kind the instrument reports: -241 for a refusal
// (nothing linked or detected), -240 for an error or a fault.
template <typename Outcome>
Outcome Failed(scpi::DeviceState state, std::string sentence)
{
    Outcome outcome;
    outcome.State = state;
    outcome.Sentence = std::move(sentence);
    return outcome;
}

} // namespace server

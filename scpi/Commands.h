// What the command tables share (CommonCommands.cpp, DeviceCommands.cpp and
// the session's driver): the device's failed outcomes as the errors a command
// ends with.
#pragma once

#include "Device.h"
#include "ErrorQueue.h"

namespace scpi {

// -240 with the device's sentence when the call failed, -241 when there is no
// device; nothing when it succeeded.
inline void Check(const DeviceOutcome &outcome)
{
    if (outcome.State == DeviceState::Failed)
        Fail(-240, outcome.Sentence);
    if (outcome.State == DeviceState::Missing)
        Fail(-241, outcome.Sentence);
}

} // namespace scpi

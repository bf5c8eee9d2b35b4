// The device's lines as the commands name them: the core's (core/Loopback.h).
#pragma once

#include "Loopback.h"

namespace cli {

using core::InputLines;
using core::LineName;
using core::OutputLines;

} // namespace cli

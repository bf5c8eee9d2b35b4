/*
 * Folds the event registers, each masked by its enable, and the caller's two flags into one byte;
 * reading it clears nothing.
 */
#include "Status.h"

namespace scpi {

unsigned StatusRegisters::StatusByte(bool errorAvailable, bool messageAvailable) const
{
    unsigned status = 0;
    if (errorAvailable)
        status |= stb::ErrorAvailable;
    if (QuestionableEvent & QuestionableEnable)
        status |= stb::Questionable;
    if (messageAvailable)
        status |= stb::MessageAvailable;
    if (Esr & Ese)
        status |= stb::EventStatus;
    if (OperationEvent & OperationEnable)
        status |= stb::Operation;
    // Comes last because it tests the summary bits set above: 0x20 with Sre 0x20 gives 0x60.
    if (status & Sre)
        status |= stb::RequestService;
    return status;
}

} // namespace scpi

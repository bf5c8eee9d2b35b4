// The status registers of one connection, as IEEE 488.2 and SCPI arrange them:
// the standard event status register and its enable mask, the service request
// enable, the OPERation and QUEStionable event registers and their masks, and
// the status byte made of them. Every bit the instrument uses is declared here.
#pragma once

namespace scpi {

// The bits of the standard event status register.
namespace esr {
constexpr unsigned OperationComplete = 0x01;
constexpr unsigned QueryError = 0x04;
constexpr unsigned DeviceError = 0x08;
constexpr unsigned ExecutionError = 0x10;
constexpr unsigned CommandError = 0x20;
} // namespace esr

// The bits of the status byte.
namespace stb {
constexpr unsigned ErrorAvailable = 0x04;
constexpr unsigned Questionable = 0x08;
constexpr unsigned MessageAvailable = 0x10;
constexpr unsigned EventStatus = 0x20;
constexpr unsigned RequestService = 0x40;
constexpr unsigned Operation = 0x80;
} // namespace stb

// The bits of the OPERation and the QUEStionable registers.
namespace operation {
constexpr unsigned Measuring = 0x0010;         // an acquisition is running, its trigger come
constexpr unsigned WaitingForTrigger = 0x0020; // an acquisition is running and waits for its trigger
} // namespace operation
namespace questionable {
constexpr unsigned Incomplete = 0x0200; // the latest acquisition was stopped by a device error
} // namespace questionable

struct StatusRegisters {
    unsigned Esr = 0, Ese = 0; // standard event status and its enable (*ESR?, *ESE)
    unsigned Sre = 0;          // service request enable (*SRE), never with RequestService
    unsigned OperationEvent = 0, OperationEnable = 0;
    unsigned QuestionableEvent = 0, QuestionableEnable = 0;

    // *CLS: the event registers emptied; the enable masks stay.
    void ClearEvents() { Esr = OperationEvent = QuestionableEvent = 0; }
    // STATus:PRESet: the OPERation and QUEStionable enable masks emptied.
    void Preset() { OperationEnable = QuestionableEnable = 0; }
    // The status byte, given whether errors are queued and a reply waits to be read.
    unsigned StatusByte(bool errorAvailable, bool messageAvailable) const;
};

} // namespace scpi

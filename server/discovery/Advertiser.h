// The instrument found on the network by mDNS / DNS-SD: one instance name for
// every service the server offers (the raw socket, VXI-11, HiSLIP, the web
// page), each service with the *IDN? fields in its TXT record, announced
// through the system's own responder (Avahi on Linux, Windows' DNS service
// from Windows 10 1809 on) on the interfaces the server listens on. What
// happens is logged on standard error; nothing that goes wrong here stops
// the server.
#pragma once

#include "Asio.h"
#include "Instrument.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace server::discovery {

// One service of the instance: its DNS-SD type, its TCP port and the TXT
// strings ("key=value") it has besides the instrument's own.
struct Service {
    std::string Type; // _scpi-raw._tcp
    std::uint16_t Port = 0;
    std::vector<std::string> Txt;
};

struct Advertisement {
    std::string Name;              // the instance name, at most MostNameLength bytes
    asio::ip::address Listen;      // the interfaces it is on are advertised on; any: all of them
    std::vector<std::string> Txt;  // every service's TXT strings (InstrumentTxt)
    std::vector<Service> Services;
};

// DNS-SD's limit on an instance name: one DNS label.
constexpr std::size_t MostNameLength = 63;

// The TXT strings every service carries: txtvers=1 and the fields of *IDN?.
std::vector<std::string> InstrumentTxt(const scpi::IdentificationFields &fields);

// The instance name unless one is given: "KavroUSB 0 on benchpc", the model,
// the serial number and the host's name up to its first dot, cut (at a
// character's boundary) to MostNameLength bytes.
std::string DefaultName(const scpi::IdentificationFields &fields, const std::string &host);

// Why the text cannot be an instance name, or empty when it can: not empty,
// at most MostNameLength bytes of UTF-8 with no control character.
std::string NameProblem(const std::string &name);

// Advertising under way; withdrawn when it ends.
class Advertiser {
public:
    virtual ~Advertiser() = default;
};

// Starts advertising through the system's responder and logs what came of it
// (advertised, renamed on a conflict, no responder here). Never throws: where
// nothing can be advertised it says so in one line and gives an advertiser
// that does nothing, or one that waits for the responder to come (Avahi).
std::unique_ptr<Advertiser> Advertise(Advertisement advertisement);

} // namespace server::discovery

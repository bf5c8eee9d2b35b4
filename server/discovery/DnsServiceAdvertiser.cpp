// Advertising through Windows' own mDNS responder: DnsServiceRegister and
// DnsServiceDeRegister of dnsapi.dll, Windows 10 1809 and later. They are
// looked up when serve starts, so that the program runs where they are
// missing (older Windows, Wine) and says in one line that it advertises
// nothing. Declared here as the system documents them rather than taken from
// windns.h, which older mingw-w64 headers lack them in.
#include "Advertiser.h"

#include "Log.h"

#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace server::discovery {
namespace {

// dnsapi.dll reads and fills this structure through plain pointers, so the order and types of the
// fields are part of its binary interface and must not change. Keys and Values run in parallel,
// PropertyCount entries each: the TXT string at one index is Keys[i]=Values[i].
struct ServiceInstance {
    LPWSTR InstanceName;
    LPWSTR HostName;
    void *Ip4Address;
    void *Ip6Address;
    WORD Port;
    WORD Priority;
    WORD Weight;
    DWORD PropertyCount;
    PWSTR *Keys;
    PWSTR *Values;
    DWORD InterfaceIndex;
};

using RegisterComplete = void(WINAPI *)(DWORD status, void *context, ServiceInstance *instance);

// Also laid out as dnsapi.dll expects it. The same request serves both to register and to withdraw
// a service, and Context comes back as the second argument of Complete, which is how a completion
// finds its Registration.
struct RegisterRequest {
    ULONG Version; // 1
    ULONG InterfaceIndex;
    ServiceInstance *Instance;
    RegisterComplete Complete;
    void *Context;
    HANDLE Credentials;
    BOOL UnicastEnabled;
};

// Needed for the signature of the two calls; both are given null for it here.
struct ServiceCancel {
    void *Reserved;
};

using ConstructInstance = ServiceInstance *(WINAPI *)(PCWSTR name, PCWSTR host, void *ip4, void *ip6, WORD port,
                                                      WORD priority, WORD weight, DWORD count, PCWSTR *keys,
                                                      PCWSTR *values);
using FreeInstance = void(WINAPI *)(ServiceInstance *instance);
using RegisterCall = DWORD(WINAPI *)(RegisterRequest *request, ServiceCancel *cancel);

// The one status that means a call has started and its outcome will come through Complete. Any
// other value from DnsServiceRegister is handled as a failure on the spot.
constexpr DWORD RequestPending = 9506; // DNS_REQUEST_PENDING

std::wstring Wide(const std::string &text)
{
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here. With
    // an explicit length it counts no terminator, and the measured length is exactly the string's
    // size.
    if (text.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), length);
    return wide;
}

std::string Narrow(const wchar_t *text)
{
    // A length of -1 makes the count include the terminator: "ab" measures 3 and the string gets 2
    // characters, the terminator landing on the one std::string keeps itself. A measure of 1 is an
    // empty text and 0 a failure; both give an empty string.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(std::size_t(length > 0 ? length - 1 : 0), '\0');
    if (length > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

// All null until FindCalls fills them in. An advertiser is made only when all four were found, so
// its methods call them without checking.
struct Calls {
    ConstructInstance Construct = nullptr;
    FreeInstance Free = nullptr;
    RegisterCall Register = nullptr;
    RegisterCall DeRegister = nullptr;
};

// The calls, or none when dnsapi.dll lacks one of them.
bool FindCalls(Calls &calls)
{
    // The search is limited to the system directory, so a dnsapi.dll lying beside the program is
    // not picked up. The module is not released again, which keeps the addresses taken from it
    // valid for the advertiser's whole life.
    HMODULE dnsapi = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dnsapi)
        return false;
    calls.Construct = reinterpret_cast<ConstructInstance>(
        reinterpret_cast<void *>(GetProcAddress(dnsapi, "DnsServiceConstructInstance")));
    calls.Free = reinterpret_cast<FreeInstance>(reinterpret_cast<void *>(GetProcAddress(dnsapi, "DnsServiceFreeInstance")));
    calls.Register = reinterpret_cast<RegisterCall>(reinterpret_cast<void *>(GetProcAddress(dnsapi, "DnsServiceRegister")));
    calls.DeRegister = reinterpret_cast<RegisterCall>(
        reinterpret_cast<void *>(GetProcAddress(dnsapi, "DnsServiceDeRegister")));
    return calls.Construct && calls.Free && calls.Register && calls.DeRegister;
}

// The interface that holds the address (0, every one, for a wildcard
// address or one no adapter lists).
ULONG InterfaceOf(const asio::ip::address &address)
{
    if (address.is_unspecified())
        return 0;
    if (address.is_loopback())
        return 1; // Windows' loopback pseudo-interface
    // 16 KB is tried first. When the list is longer, the call stores the size it needs in `size`
    // and is made once more with a buffer of that size. Resizing may move the buffer, so
    // `adapters` must be taken from it again.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer(size);
    auto *adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data());
    if (GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                             nullptr, adapters, &size) == ERROR_BUFFER_OVERFLOW) {
        buffer.resize(size);
        adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data());
        if (GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                 nullptr, adapters, &size) != NO_ERROR)
            return 0;
    }
    for (const IP_ADAPTER_ADDRESSES *adapter = adapters; adapter; adapter = adapter->Next)
        for (const IP_ADAPTER_UNICAST_ADDRESS *unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr *socket = unicast->Address.lpSockaddr;
            // Both sides hold the address in network byte order, so the bytes compare directly. An
            // adapter has separate indexes for IPv4 and IPv6, and the one returned must match the
            // family that was found.
            if (socket->sa_family == AF_INET && address.is_v4()
                && std::memcmp(&reinterpret_cast<const sockaddr_in *>(socket)->sin_addr,
                               address.to_v4().to_bytes().data(), 4) == 0)
                return adapter->IfIndex;
            if (socket->sa_family == AF_INET6 && address.is_v6()
                && std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(socket)->sin6_addr,
                               address.to_v6().to_bytes().data(), 16) == 0)
                return adapter->Ipv6IfIndex;
        }
    return 0;
}

// One registration of one service, with its completion.
struct Registration {
    const Calls *Call = nullptr;
    ServiceInstance *Instance = nullptr;
    RegisterRequest Request{};
    HANDLE Done = nullptr; // set by each completion
    // The name to compare with the one the system reports, or empty for a registration that logs
    // no success. It is emptied once the line is logged, so that a later completion of the same
    // registration, such as that of its withdrawal, does not log it again.
    std::string Asked;
};

// The constructor starts one registration per service and returns without waiting for the
// outcomes. The system reports each through Completed, which logs the name that was granted, and
// the destructor withdraws what the constructor kept in Registrations. A service that cannot be
// registered is left out and the others go on.
class DnsServiceAdvertiser final : public Advertiser {
public:
    DnsServiceAdvertiser(const Calls &calls, const Advertisement &what) : Call(calls)
    {
        // The overload with an error code is used because Advertise must not throw when the host's
        // name cannot be read.
        boost::system::error_code error;
        const std::string hostName = asio::ip::host_name(error);
        // Only the first label is kept, since mDNS names live under .local: "benchpc.lab" becomes
        // "benchpc.local".
        const std::wstring host = Wide(hostName.substr(0, hostName.find('.')) + ".local");
        const ULONG index = InterfaceOf(what.Listen);
        for (const Service &service : what.Services) {
            std::vector<std::wstring> keys, values;
            std::vector<std::string> txt = what.Txt;
            txt.insert(txt.end(), service.Txt.begin(), service.Txt.end());
            for (const std::string &pair : txt) {
                // Split at the first '=' only, so a value may hold more of them: "txtvers=1" gives
                // the key "txtvers" and the value "1". A string without '=' becomes a key with an
                // empty value.
                const std::size_t equals = pair.find('=');
                keys.push_back(Wide(pair.substr(0, equals)));
                values.push_back(Wide(equals == std::string::npos ? "" : pair.substr(equals + 1)));
            }
            // The pointers are collected only when both vectors are complete. Adding a string can
            // move the earlier ones, and a short string keeps its characters inside the object, so
            // pointers taken sooner could dangle.
            std::vector<PCWSTR> keyPointers, valuePointers;
            for (std::size_t at = 0; at < keys.size(); ++at) {
                keyPointers.push_back(keys[at].c_str());
                valuePointers.push_back(values[at].c_str());
            }
            // Allocated on its own because the system holds its address as Context and that of its
            // Request. Growing Registrations moves only the unique_ptr, and the object stays where
            // it is.
            auto registration = std::make_unique<Registration>();
            registration->Call = &Call;
            // Registrations holds only what was started, so when the first service fails the next
            // one takes over the name and its log line.
            registration->Asked = Registrations.empty() ? what.Name : std::string(); // one line for all
            const std::wstring name = Wide(what.Name + '.' + service.Type + ".local");
            registration->Instance = Call.Construct(name.c_str(), host.c_str(), nullptr, nullptr, service.Port, 0, 0,
                                                    DWORD(keys.size()), keyPointers.data(), valuePointers.data());
            if (!registration->Instance)
                continue;
            registration->Done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            registration->Request.Version = 1;
            registration->Request.InterfaceIndex = index;
            registration->Request.Instance = registration->Instance;
            registration->Request.Complete = &Completed;
            registration->Request.Context = registration.get();
            const DWORD status = Call.Register(&registration->Request, nullptr);
            // No completion follows a call that did not start, so the instance and the event are
            // released here and the registration is dropped at the end of this pass.
            if (status != RequestPending) {
                Log("mDNS: " + service.Type + " not advertised: DnsServiceRegister gave " + std::to_string(status) + '.');
                Call.Free(registration->Instance);
                CloseHandle(registration->Done);
                continue;
            }
            Registrations.push_back(std::move(registration));
        }
    }

    ~DnsServiceAdvertiser() override
    {
        for (const auto &registration : Registrations) {
            // Withdrawn asynchronously: waited for a little, so that the
            // goodbye goes out before the program ends.
            if (Call.DeRegister(&registration->Request, nullptr) == RequestPending)
                WaitForSingleObject(registration->Done, 2000);
            Call.Free(registration->Instance);
            CloseHandle(registration->Done);
        }
    }

private:
    // Called by the system for registrations and withdrawals alike, outside the constructor's
    // flow, so it reaches its data only through the context.
    static void WINAPI Completed(DWORD status, void *context, ServiceInstance *instance)
    {
        auto *registration = static_cast<Registration *>(context);
        if (instance) {
            if (status == ERROR_SUCCESS && instance->InstanceName) {
                std::string name = Narrow(instance->InstanceName);
                name = name.substr(0, name.find('.'));
                if (!registration->Asked.empty()) {
                    if (name != registration->Asked)
                        Log("mDNS: the name \"" + registration->Asked + "\" is taken; advertised as \"" + name + "\".");
                    else
                        Log("Advertised as \"" + name + "\" by mDNS.");
                    registration->Asked.clear();
                }
            }
            // The instance given back is the system's copy, the caller's to free.
            registration->Call->Free(instance);
        }
        SetEvent(registration->Done);
    }

    // Each Registration points at this copy, so it must live as long as they do; being declared
    // first, it is destroyed after them.
    const Calls Call;
    std::vector<std::unique_ptr<Registration>> Registrations;
};

class Nothing final : public Advertiser {};

} // namespace

std::unique_ptr<Advertiser> Advertise(Advertisement advertisement)
{
    Calls found;
    if (!FindCalls(found)) {
        Log("mDNS: no DnsServiceRegister in dnsapi.dll (Windows 10 1809 or later has it); not advertised.");
        return std::make_unique<Nothing>();
    }
    // The calls are copied into the advertiser, and the advertisement is read only during
    // construction, so both locals may go when this returns.
    return std::make_unique<DnsServiceAdvertiser>(found, advertisement);
}

} // namespace server::discovery

// Advertising through the Avahi daemon (avahi-client over D-Bus).
//
// The client runs on an AvahiThreadedPoll, a thread of Avahi's own, rather
// than on the server's Asio loop: the daemon's D-Bus traffic, its restarts
// and the renames it asks for are then never waited for by a session, and
// nothing of Avahi's runs inside a handler of the instrument. Every callback
// below runs on that thread (or within avahi_client_new, before the thread
// starts); the state they share is touched nowhere else until the thread has
// been stopped.
//
// AVAHI_CLIENT_NO_FAIL keeps the client when the daemon is missing or goes
// away (it waits in AVAHI_CLIENT_CONNECTING and the services are registered
// again when the daemon is back), so a daemon restarted under the server
// costs it nothing. A client that fails all the same is made again a second
// later.
#include "Advertiser.h"

#include "Log.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace server::discovery {
namespace {

std::string Quoted(const std::string &name)
{
    return '"' + name + '"';
}

// The interfaces that hold the address: the one (or ones) it is assigned to;
// every loopback interface for a loopback address (127.0.0.2 is on lo as
// 127.0.0.1 is); none for a wildcard address, meaning all of them.
std::vector<AvahiIfIndex> InterfacesOf(const asio::ip::address &address, std::string &why)
{
    std::vector<AvahiIfIndex> found;
    if (address.is_unspecified())
        return found;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        why = std::string("the interfaces cannot be listed: ") + std::strerror(errno);
        return found;
    }
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr)
            continue;
        bool holds = false;
        if (address.is_loopback())
            holds = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        else if (address.is_v4() && entry->ifa_addr->sa_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
            holds = std::memcmp(&in->sin_addr, address.to_v4().to_bytes().data(), 4) == 0;
        } else if (address.is_v6() && entry->ifa_addr->sa_family == AF_INET6) {
            const auto *in = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr);
            holds = std::memcmp(&in->sin6_addr, address.to_v6().to_bytes().data(), 16) == 0;
        }
        const AvahiIfIndex index = holds ? AvahiIfIndex(if_nametoindex(entry->ifa_name)) : 0;
        if (index > 0 && std::find(found.begin(), found.end(), index) == found.end())
            found.push_back(index);
    }
    freeifaddrs(list);
    if (found.empty())
        why = "no interface holds " + address.to_string();
    return found;
}

// IPv4 or IPv6 for an address of that kind; both for a wildcard one, which
// takes either (an IPv6 wildcard takes IPv4 too unless the system says not).
AvahiProtocol ProtocolOf(const asio::ip::address &address)
{
    if (address.is_unspecified())
        return AVAHI_PROTO_UNSPEC;
    return address.is_v4() ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
}

class StringList {
public:
    explicit StringList(const std::vector<std::string> &strings)
    {
        // avahi_string_list_add puts a string first: added last to first,
        // the record holds them in their order.
        for (auto at = strings.rbegin(); at != strings.rend(); ++at)
            List = avahi_string_list_add(List, at->c_str());
    }
    ~StringList() { avahi_string_list_free(List); }
    StringList(const StringList &) = delete;
    StringList &operator=(const StringList &) = delete;
    AvahiStringList *Get() const { return List; }

private:
    AvahiStringList *List = nullptr;
};

class AvahiAdvertiser final : public Advertiser {
public:
    AvahiAdvertiser(Advertisement advertisement, std::vector<AvahiIfIndex> interfaces)
        : What(std::move(advertisement)), Interfaces(std::move(interfaces)), Protocol(ProtocolOf(What.Listen)),
          Name(What.Name)
    {
        for (const Service &service : What.Services) {
            std::vector<std::string> txt = What.Txt;
            txt.insert(txt.end(), service.Txt.begin(), service.Txt.end());
            Records.push_back(std::make_unique<StringList>(txt));
        }
        Poll = avahi_threaded_poll_new();
        if (!Poll) {
            Log("mDNS: not advertised: " + std::string(avahi_strerror(AVAHI_ERR_NO_MEMORY)) + '.');
            return;
        }
        if (!Connect(true))
            return;
        if (avahi_threaded_poll_start(Poll) < 0) {
            Log("mDNS: not advertised: Avahi's thread cannot be started.");
            avahi_client_free(Client);
            Client = nullptr;
        }
    }

    ~AvahiAdvertiser() override
    {
        if (!Poll)
            return;
        avahi_threaded_poll_stop(Poll);
        // Freeing the client frees its entry group: the daemon withdraws the
        // services (mDNS's goodbye, a TTL of 0) at once.
        if (Retry)
            Api()->timeout_free(Retry);
        if (Client)
            avahi_client_free(Client);
        avahi_threaded_poll_free(Poll);
    }

private:
    const AvahiPoll *Api() const { return avahi_threaded_poll_get(Poll); }

    // A new client; its state is reported through ClientChanged from within
    // avahi_client_new already. False when none could be made (no D-Bus
    // system bus), which is said in one line the first time.
    bool Connect(bool first)
    {
        int error = 0;
        Client = avahi_client_new(avahi_threaded_poll_get(Poll), AVAHI_CLIENT_NO_FAIL, &ClientChanged, this, &error);
        if (Client)
            return true;
        if (first)
            Log("mDNS: no Avahi daemon (" + std::string(avahi_strerror(error)) + "); not advertised.");
        return false;
    }

    static void ClientChanged(AvahiClient *client, AvahiClientState state, void *self)
    {
        static_cast<AvahiAdvertiser *>(self)->ClientChanged(client, state);
    }

    void ClientChanged(AvahiClient *client, AvahiClientState state)
    {
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            Register(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon's host name is being (re)chosen: the services go
            // out again, under it, once it is running.
            if (Group)
                avahi_entry_group_reset(Group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            // No daemon (yet, or any more): its entry group went with it.
            if (Group) {
                avahi_entry_group_free(Group);
                Group = nullptr;
                if (!SaidMissing)
                    Log("mDNS: the Avahi daemon has gone; advertised again when it is back.");
            } else if (!SaidMissing) {
                Log("mDNS: no Avahi daemon (" + std::string(avahi_strerror(AVAHI_ERR_NO_DAEMON))
                    + "); not advertised.");
            }
            SaidMissing = true;
            break;
        case AVAHI_CLIENT_FAILURE:
            // The daemon went away under the client (stopped, restarted).
            if (!SaidMissing)
                Log("mDNS: the Avahi daemon has gone (" + std::string(avahi_strerror(avahi_client_errno(client)))
                    + "); advertised again when it is back.");
            SaidMissing = true;
            Group = nullptr; // freed with the client
            if (!Retry) {
                timeval when;
                avahi_elapse_time(&when, 1000, 0);
                Retry = Api()->timeout_new(Api(), &when, &RetryNow, this);
            }
            break;
        }
    }

    // Made again from a timeout, not from within the client's own callback,
    // which must not free it.
    static void RetryNow(AvahiTimeout *, void *self)
    {
        auto *advertiser = static_cast<AvahiAdvertiser *>(self);
        advertiser->Api()->timeout_free(advertiser->Retry);
        advertiser->Retry = nullptr;
        if (advertiser->Client)
            avahi_client_free(advertiser->Client);
        advertiser->Client = nullptr;
        if (!advertiser->Connect(false)) {
            timeval when;
            avahi_elapse_time(&when, 1000, 0);
            advertiser->Retry = advertiser->Api()->timeout_new(advertiser->Api(), &when,
                                                              &RetryNow, self);
        }
    }

    // Every service on every interface, in one entry group under one name;
    // a name that the daemon already holds for another is replaced by its
    // alternative ("NAME #2") until one is free.
    void Register(AvahiClient *client)
    {
        if (!Group && !(Group = avahi_entry_group_new(client, &GroupChanged, this))) {
            Log("mDNS: not advertised: " + std::string(avahi_strerror(avahi_client_errno(client))) + '.');
            return;
        }
        for (;;) {
            avahi_entry_group_reset(Group);
            int error = AVAHI_OK;
            const std::vector<AvahiIfIndex> all{AVAHI_IF_UNSPEC};
            for (const AvahiIfIndex index : Interfaces.empty() ? all : Interfaces)
                for (std::size_t at = 0; at < What.Services.size() && error == AVAHI_OK; ++at)
                    error = avahi_entry_group_add_service_strlst(Group, index, Protocol, AvahiPublishFlags(0),
                                                                 Name.c_str(), What.Services[at].Type.c_str(),
                                                                 nullptr, nullptr, What.Services[at].Port,
                                                                 Records[at]->Get());
            if (error == AVAHI_ERR_COLLISION) {
                Rename();
                continue;
            }
            if (error == AVAHI_OK)
                error = avahi_entry_group_commit(Group);
            if (error != AVAHI_OK)
                Log("mDNS: not advertised: " + std::string(avahi_strerror(error)) + '.');
            return;
        }
    }

    void Rename()
    {
        if (Taken.empty())
            Taken = Name;
        char *next = avahi_alternative_service_name(Name.c_str());
        Name = next;
        avahi_free(next);
    }

    static void GroupChanged(AvahiEntryGroup *group, AvahiEntryGroupState state, void *self)
    {
        static_cast<AvahiAdvertiser *>(self)->GroupChanged(group, state);
    }

    void GroupChanged(AvahiEntryGroup *group, AvahiEntryGroupState state)
    {
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            SaidMissing = false;
            if (!Taken.empty())
                Log("mDNS: the name " + Quoted(Taken) + " is taken; advertised as " + Quoted(Name) + '.');
            else
                Log("Advertised as " + Quoted(Name) + " by mDNS.");
            Taken.clear();
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another responder on the network holds the name.
            Rename();
            Register(avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            Log("mDNS: not advertised: "
                + std::string(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))) + '.');
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    const Advertisement What;
    const std::vector<AvahiIfIndex> Interfaces; // empty: all
    const AvahiProtocol Protocol;
    std::vector<std::unique_ptr<StringList>> Records; // each service's TXT record
    std::string Name;
    std::string Taken; // the name asked for, while a rename is under way
    bool SaidMissing = false;
    AvahiThreadedPoll *Poll = nullptr;
    AvahiClient *Client = nullptr;
    AvahiEntryGroup *Group = nullptr;
    AvahiTimeout *Retry = nullptr;
};

class Nothing final : public Advertiser {};

} // namespace

std::unique_ptr<Advertiser> Advertise(Advertisement advertisement)
{
    std::string why;
    std::vector<AvahiIfIndex> interfaces = InterfacesOf(advertisement.Listen, why);
    if (!why.empty()) {
        Log("mDNS: not advertised: " + why + '.');
        return std::make_unique<Nothing>();
    }
    return std::make_unique<AvahiAdvertiser>(std::move(advertisement), std::move(interfaces));
}

} // namespace server::discovery

/*
 * Browses for one DNS-SD service type through Avahi and reports services as they appear, vanish
 * and resolve. search() sets up a Search whose poll thread runs the Avahi callbacks; browsed()
 * keeps the map of services that the other steps look up. resolve() starts a resolver per
 * interface and protocol, resolved() follows each answer with address lookups, lookedUp() gathers
 * the addresses, and finishIfDone() or timedOut() ends the resolution. The map is shared by both
 * threads, so calls from the main queue hold the poll's lock. Events leave through post(), which
 * checks for cancellation on the main queue.
 */
#include "discovery/avahi/avahi_dns_service_browser.hpp"

#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/timeval.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <map>
#include <tuple>
#include <vector>

#include "discovery/avahi/avahi_handles.hpp"
#include "discovery/discovery_rules.hpp"

namespace pravex::avahi {

namespace {

std::string addressText(const AvahiAddress& address, AvahiIfIndex interface) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    // Empty text means the address could not be formatted; lookedUp() then skips it.
    if (!avahi_address_snprint(text, sizeof(text), &address)) return {};
    std::string out(text);
    // A link-local IPv6 address needs its interface to be reachable.
    const bool linkLocal6 = address.proto == AVAHI_PROTO_INET6 && address.data.ipv6.address[0] == 0xfe &&
                            (address.data.ipv6.address[1] & 0xc0) == 0x80;
    // Link-local addresses are fe80::/10, so only the top two bits of the second byte count: 0x9a
    // & 0xc0 is 0x80 and matches, 0xc0 & 0xc0 is 0xc0 and does not. On eth0 such an address gets
    // the suffix %eth0. If the interface is unspecified (negative) or has no name any more, the
    // address stays without one.
    char name[IF_NAMESIZE] = {};
    if (linkLocal6 && interface >= 0 && if_indextoname(static_cast<unsigned>(interface), name))
        out += "%" + std::string(name);
    return out;
}

// The address in an A or AAAA record's data; none for other data.
std::optional<AvahiAddress> recordAddress(std::uint16_t type, const void* data, std::size_t size) {
    AvahiAddress address{};
    // The size must match exactly, 4 bytes here and 16 for AAAA below, so the copy fills the
    // address and reads no further than the record. The bytes are already in network order, as
    // Avahi keeps them.
    if (type == AVAHI_DNS_TYPE_A && size == sizeof(address.data.ipv4.address)) {
        address.proto = AVAHI_PROTO_INET;
        std::memcpy(&address.data.ipv4.address, data, size);
        return address;
    }
    if (type == AVAHI_DNS_TYPE_AAAA && size == sizeof(address.data.ipv6.address)) {
        address.proto = AVAHI_PROTO_INET6;
        std::memcpy(address.data.ipv6.address, data, size);
        return address;
    }
    return std::nullopt;
}

std::vector<std::string> txtEntries(AvahiStringList* list) {
    std::vector<std::string> entries;
    for (AvahiStringList* it = list; it; it = avahi_string_list_get_next(it)) {
        // Built from pointer and size, because a TXT value may contain zero bytes that would cut a
        // C string short. The copies also outlast Avahi's list.
        entries.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(it)),
                             avahi_string_list_get_size(it));
    }
    return entries;
}

} // namespace

// One search: the poll, the client, the browser and what was found. Its
// Avahi objects are touched on the poll's thread (in callbacks) or with the
// poll's lock held; shutdown() frees them. Closures posted to the main
// queue keep the object, not its Avahi objects, alive.
struct AvahiDnsServiceBrowser::Search : std::enable_shared_from_this<AvahiDnsServiceBrowser::Search> {
    // One interface and protocol on which the service was seen. A service on eth0 over both IPv4
    // and IPv6 has two instances but is reported as found once. The ordering makes the pair usable
    // as a map key.
    struct Instance {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        bool operator<(const Instance& o) const {
            return std::tie(interface, protocol) < std::tie(o.interface, o.protocol);
        }
    };
    struct Tracked {
        DnsServiceName name;
        // A null resolver still means the service is present there. The service counts as removed
        // when its last entry is erased.
        std::map<Instance, AvahiServiceResolver*> instances; // resolver while one runs
        // The address lookups of the host names the resolvers gave, while they run.
        std::vector<AvahiRecordBrowser*> lookups;
        // Set by resolve() and cleared when the work ends or is dropped; finishIfDone() reports a
        // failure only if it was set.
        bool resolving = false;
        // A resolver gave the host name, port and TXT record; hasResult: a result was reported.
        bool found = false;
        // Limits a resolve() to one didNotResolve, whether the failure comes from the resolvers or
        // the time-out.
        bool reportedFailure = false;
        // Shared by all instances: addresses add up, while host name, port and TXT record come
        // from the latest answer.
        ResolvedDnsService gathered;
        bool hasResult = false;
        AvahiTimeout* timeout = nullptr;
        // Avahi holds a raw pointer to this pair, so it sits on the heap at a fixed address and
        // must last until the time-out is freed. It carries the service's key, which timedOut()
        // looks up again.
        std::unique_ptr<std::pair<Search*, std::string>> timeoutContext;
    };

    MainQueue* mainQueue = nullptr;
    Events events;
    std::atomic<bool> cancelled{false};
    // Null before set-up and after shutdown(); the browser's calls test it to see whether there
    // are Avahi objects to work on.
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    // Set at the first "all for now"; until then browse events are posted with moreComing true.
    bool burstFinished = false;
    std::map<std::string, Tracked> services;

    template <class F> void post(F work) {
        auto self = shared_from_this();
        mainQueue->async([self, work = std::move(work)]() mutable {
            // Checked when the closure runs, not when it is posted, so results still queued at
            // stop() are dropped.
            if (!self->cancelled) work(self->events);
        });
    }

    const AvahiPoll* api() const { return avahi_threaded_poll_get(poll); }

    // Drops the work under way for a service but keeps its instances, so that a later resolve()
    // can start again from them. Each pointer is cleared once freed, so a repeated call does
    // nothing more.
    void freeResolvers(Tracked& tracked) {
        for (auto& [instance, resolver] : tracked.instances) {
            if (resolver) avahi_service_resolver_free(resolver);
            resolver = nullptr;
        }
        for (AvahiRecordBrowser* lookup : tracked.lookups)
            avahi_record_browser_free(lookup);
        tracked.lookups.clear();
        // Time-outs are freed through the poll's own API, so this must run while the poll still
        // exists.
        if (tracked.timeout) api()->timeout_free(tracked.timeout);
        tracked.timeout = nullptr;
        tracked.resolving = false;
    }

    void startResolver(Tracked& tracked, const Instance& instance) {
        AvahiServiceResolver*& slot = tracked.instances[instance];
        // At most one resolver runs per instance.
        if (slot) return;
        // NO_ADDRESS leaves the addresses out of the answer, as the record lookups gather them. If
        // creation fails the slot stays null, which reads as no resolver running.
        slot = avahi_service_resolver_new(client, instance.interface, instance.protocol, tracked.name.name.c_str(),
                                          withoutTrailingDot(tracked.name.type).c_str(),
                                          withoutTrailingDot(tracked.name.domain).c_str(), AVAHI_PROTO_UNSPEC,
                                          AVAHI_LOOKUP_NO_ADDRESS, &Search::resolved, this);
    }

    // Every A and AAAA record of the host on the instance's interface.
    void startLookups(Tracked& tracked, AvahiIfIndex interface, AvahiProtocol protocol, const char* hostName) {
        for (const std::uint16_t type : {std::uint16_t(AVAHI_DNS_TYPE_A), std::uint16_t(AVAHI_DNS_TYPE_AAAA)}) {
            AvahiRecordBrowser* lookup =
                avahi_record_browser_new(client, interface, protocol, hostName, AVAHI_DNS_CLASS_IN, type,
                                         AvahiLookupFlags(0), &Search::lookedUp, this);
            // A lookup that could not be created is not stored, so finishIfDone() does not wait
            // for it.
            if (lookup) tracked.lookups.push_back(lookup);
        }
    }

    Tracked* trackedWithLookup(AvahiRecordBrowser* lookup) {
        // The callback gets only the Search, so the service is found by the lookup's pointer.
        for (auto& [key, tracked] : services) {
            if (std::find(tracked.lookups.begin(), tracked.lookups.end(), lookup) != tracked.lookups.end())
                return &tracked;
        }
        return nullptr;
    }

    void reportResolution(Tracked& tracked) {
        tracked.hasResult = true;
        // Copied here, because the poll thread may go on adding to gathered before the main queue
        // reads the report.
        const ResolvedDnsService g = tracked.gathered;
        post([g](Events& e) {
            if (e.didResolve) e.didResolve(g);
        });
    }

    // Once nothing runs for the service: its time-out goes, and a resolution
    // that gave nothing is reported as failed.
    void finishIfDone(Tracked& tracked) {
        // Example: with two instances, the first resolver to fail leaves the other outstanding and
        // nothing is reported. When the second fails too, no resolver or lookup is left and one
        // failure goes out.
        const bool outstanding =
            !tracked.lookups.empty() || std::any_of(tracked.instances.begin(), tracked.instances.end(),
                                                    [](const auto& entry) { return entry.second != nullptr; });
        if (outstanding) return;
        // The host was found but no address came, so the result goes out without one rather than
        // as a failure.
        if (tracked.found && !tracked.hasResult) reportResolution(tracked);
        if (tracked.timeout) api()->timeout_free(tracked.timeout);
        tracked.timeout = nullptr;
        // Kept before the flag is cleared, since the failure below depends on it.
        const bool wasResolving = tracked.resolving;
        tracked.resolving = false;
        if (!tracked.hasResult && wasResolving && !tracked.reportedFailure) {
            tracked.reportedFailure = true;
            const DnsServiceName service = tracked.name;
            // Read now, on this thread, because a later Avahi call could replace the client's
            // error before the closure runs.
            const std::string error = avahi_strerror(avahi_client_errno(client));
            post([service, error](Events& e) {
                if (e.didNotResolve) e.didNotResolve(service, error);
            });
        }
    }

    // --- poll thread
    static void clientChanged(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Search*>(userdata);
        if (state != AVAHI_CLIENT_FAILURE) return;
        // Uses the client passed in: Avahi may call this from within avahi_client_new(), before
        // the client field is set.
        const std::string error = avahi_strerror(avahi_client_errno(client));
        self->post([error](Events& e) {
            if (e.didNotSearch) e.didNotSearch(error);
        });
    }

    static void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Search*>(userdata);
        const bool moreComing = !self->burstFinished;
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            DnsServiceName service{name, withTrailingDot(type), withTrailingDot(domain)};
            const std::string key = serviceKey(service);
            // Only the first sighting inserts an entry, and that is what makes didFind go out once
            // per service.
            auto [it, inserted] = self->services.try_emplace(key);
            Tracked& tracked = it->second;
            if (inserted) tracked.name = service;
            const Instance instance{interface, protocol};
            // A repeat for a known instance is ignored, so a running resolver's pointer is not
            // overwritten.
            if (!tracked.instances.count(instance)) {
                tracked.instances[instance] = nullptr;
                // A resolution under way, or done, takes in the new instance's address too.
                if (tracked.resolving || tracked.found) self->startResolver(tracked, instance);
            }
            if (inserted) {
                self->post([service, moreComing](Events& e) {
                    if (e.didFind) e.didFind(service, moreComing);
                });
            }
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            DnsServiceName service{name, withTrailingDot(type), withTrailingDot(domain)};
            auto it = self->services.find(serviceKey(service));
            if (it == self->services.end()) break;
            auto instance = it->second.instances.find({interface, protocol});
            if (instance != it->second.instances.end()) {
                // Frees a resolver still running for the instance, which would otherwise report on
                // one that is gone.
                if (instance->second) avahi_service_resolver_free(instance->second);
                it->second.instances.erase(instance);
            }
            // Example: a service seen over IPv4 and IPv6 loses IPv4 first; one instance is left
            // and nothing is reported. Losing IPv6 too empties the map, and didRemove goes out.
            if (!it->second.instances.empty()) break;
            // Must come before the erase, which destroys the lookup list and the time-out's
            // context.
            self->freeResolvers(it->second);
            self->services.erase(it);
            self->post([service, moreComing](Events& e) {
                if (e.didRemove) e.didRemove(service, moreComing);
            });
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            // Avahi may send this event more than once; only the first ends the burst.
            if (!self->burstFinished) {
                self->burstFinished = true;
                self->post([](Events& e) {
                    if (e.didFinishBurst) e.didFinishBurst();
                });
            }
            break;
        case AVAHI_BROWSER_FAILURE: {
            const std::string error = avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser)));
            self->post([error](Events& e) {
                if (e.didNotSearch) e.didNotSearch(error);
            });
            break;
        }
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                         const char* hostName, const AvahiAddress*, uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Search*>(userdata);
        DnsServiceName service{name, withTrailingDot(type), withTrailingDot(domain)};
        auto it = self->services.find(serviceKey(service));
        // Each way out of this callback frees the resolver, so it gives one answer and then stops
        // following changes.
        auto finish = [&] { avahi_service_resolver_free(resolver); };
        if (it == self->services.end()) return finish();
        Tracked& tracked = it->second;
        auto instance = tracked.instances.find({interface, protocol});
        // The pointer must match too: the slot may be empty or hold a different resolver.
        if (instance == tracked.instances.end() || instance->second != resolver) return finish();
        // Cleared as the resolver is freed, so that freeResolvers() does not free it again.
        instance->second = nullptr;
        finish();

        if (event == AVAHI_RESOLVER_FOUND) {
            ResolvedDnsService& g = tracked.gathered;
            g.service = tracked.name;
            g.port = port;
            if (hostName) g.hostName = withTrailingDot(hostName);
            // A missing TXT list is kept apart from an empty one: it gives no record at all.
            g.txtRecord = txt ? std::optional<TxtRecord>(decodeTxtRecordEntries(txtEntries(txt))) : std::nullopt;
            tracked.found = true;
            // Reported with its first address, or without one once the lookups end.
            if (hostName) self->startLookups(tracked, interface, protocol, hostName);
        }
        // Lookups just started count as outstanding, so this ends the resolution only if nothing
        // else runs, for example when the last resolver failed.
        self->finishIfDone(tracked);
    }

    static void lookedUp(AvahiRecordBrowser* lookup, AvahiIfIndex interface, AvahiProtocol, AvahiBrowserEvent event,
                         const char*, uint16_t, uint16_t type, const void* data, size_t size, AvahiLookupResultFlags,
                         void* userdata) {
        auto* self = static_cast<Search*>(userdata);
        Tracked* tracked = self->trackedWithLookup(lookup);
        if (!tracked) return; // freed already; nothing more comes from it
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            const auto address = recordAddress(type, data, size);
            const std::string text = address ? addressText(*address, interface) : std::string();
            auto& addresses = tracked->gathered.addresses;
            // The same address can arrive twice, since the IPv4 and IPv6 instances of one
            // interface each look up the host. The second copy causes no report.
            if (text.empty() || std::find(addresses.begin(), addresses.end(), text) != addresses.end()) return;
            addresses.push_back(text);
            // Sends everything gathered so far: the first address gives a list of one, the second
            // a list of two.
            self->reportResolution(*tracked);
            return;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_FAILURE: {
            auto& lookups = tracked->lookups;
            // The search cannot miss, as trackedWithLookup() found the lookup in this same list.
            // It leaves the list before finishIfDone() below, which would otherwise still count it
            // as running.
            lookups.erase(std::find(lookups.begin(), lookups.end(), lookup));
            avahi_record_browser_free(lookup);
            self->finishIfDone(*tracked);
            return;
        }
        // An address withdrawn meanwhile stays in gathered until the next resolve() clears it.
        case AVAHI_BROWSER_REMOVE:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            return;
        }
    }

    static void timedOut(AvahiTimeout*, void* userdata) {
        auto* context = static_cast<std::pair<Search*, std::string>*>(userdata);
        Search* self = context->first;
        auto it = self->services.find(context->second);
        if (it == self->services.end()) return;
        Tracked& tracked = it->second;
        // The time-out has fired: it is freed with the resolvers below.
        self->freeResolvers(tracked);
        // A host name without addresses still counts as a result, so this comes before the failure
        // test. If an address was reported earlier, the time-out only ends the remaining lookups
        // and reports nothing.
        if (tracked.found && !tracked.hasResult) self->reportResolution(tracked);
        if (tracked.hasResult || tracked.reportedFailure) return;
        tracked.reportedFailure = true;
        const DnsServiceName service = tracked.name;
        self->post([service](Events& e) {
            if (e.didNotResolve) e.didNotResolve(service, "Timed out");
        });
    }

    // --- main queue, poll lock held
    void resolve(const DnsServiceName& service, std::chrono::milliseconds timeout) {
        auto it = services.find(serviceKey(service));
        if (it == services.end()) return;
        Tracked& tracked = it->second;
        // Ends an earlier resolution first, so that its answers do not mix with the new one. The
        // resets below let the new one report its own result or failure.
        freeResolvers(tracked);
        tracked.resolving = true;
        tracked.reportedFailure = false;
        tracked.hasResult = false;
        tracked.found = false;
        tracked.gathered = {};
        // The keys exist already, so startResolver() inserts nothing while this loop walks the
        // map.
        for (auto& [instance, resolver] : tracked.instances)
            startResolver(tracked, instance);
        timeval due{};
        // Turns the duration into a point in time: 5000 ms gives a moment five seconds from now.
        // The last 0 asks for no random spread.
        avahi_elapse_time(&due, static_cast<unsigned>(timeout.count()), 0);
        // The old context can be replaced here because freeResolvers() above has freed the
        // time-out that pointed to it.
        tracked.timeoutContext = std::make_unique<std::pair<Search*, std::string>>(this, it->first);
        tracked.timeout = api()->timeout_new(api(), &due, &Search::timedOut, tracked.timeoutContext.get());
    }

    void stopResolving(const DnsServiceName& service) {
        auto it = services.find(serviceKey(service));
        if (it == services.end()) return;
        freeResolvers(it->second);
        it->second.hasResult = false;
        // With found and resolving both false, a new instance seen by browsed() starts no
        // resolver. The service itself stays tracked.
        it->second.found = false;
    }

    // --- main queue
    void shutdown() {
        cancelled = true;
        if (!poll) return;
        // Waits for the poll thread to end, so the rest needs no lock; the caller must not hold it
        // either. After a failed set-up the thread may not have started, and this then does
        // nothing.
        avahi_threaded_poll_stop(poll);
        for (auto& [key, tracked] : services)
            freeResolvers(tracked);
        services.clear();
        // The order matters: freeing the client frees the browsers and resolvers it still has, so
        // they go before it, and the poll goes last because the others are registered with it.
        if (browser) avahi_service_browser_free(browser);
        browser = nullptr;
        if (client) avahi_client_free(client);
        client = nullptr;
        avahi_threaded_poll_free(poll);
        poll = nullptr;
    }
};

AvahiDnsServiceBrowser::AvahiDnsServiceBrowser(MainQueue& mainQueue) : mainQueue_(mainQueue) {}

AvahiDnsServiceBrowser::~AvahiDnsServiceBrowser() { stop(); }

void AvahiDnsServiceBrowser::search(const std::string& type, const std::string& domain, Events events) {
    // One search at a time: the previous one is ended and its queued events are dropped.
    stop();
    auto search = std::make_shared<Search>();
    search->mainQueue = &mainQueue_;
    search->events = std::move(events);
    search_ = search;

    auto fail = [&](const std::string& error) {
        search->post([error](Events& e) {
            if (e.didNotSearch) e.didNotSearch(error);
        });
        // The search stays current without its Avahi objects, so that stop()
        // still withholds the failure if it comes first.
        search->shutdown();
        // shutdown() has just set this, which would drop the failure posted above. Both happen
        // within one call on the main queue, so the closure cannot run in between.
        search->cancelled = false;
    };
    search->poll = avahi_threaded_poll_new();
    if (!search->poll) return fail("Cannot create the DNS-SD event loop");
    int error = 0;
    // Avahi keeps a plain pointer to the search. It stays valid because stop() has shutdown() free
    // the Avahi objects before letting go of the search.
    search->client = avahi_client_new(search->api(), AvahiClientFlags(0), &Search::clientChanged, search.get(), &error);
    if (!search->client) return fail(avahi_strerror(error));
    // Unspecified interface and protocol mean all of them, which is why one service can arrive as
    // several instances.
    search->browser = avahi_service_browser_new(search->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                withoutTrailingDot(type).c_str(), withoutTrailingDot(domain).c_str(),
                                                AvahiLookupFlags(0), &Search::browsed, search.get());
    if (!search->browser) return fail(avahi_strerror(avahi_client_errno(search->client)));
    // Started last, so the client and browser fields are set before the poll thread can run a
    // callback; no lock is needed until here.
    if (avahi_threaded_poll_start(search->poll) < 0) return fail("Cannot start the DNS-SD event loop");
    search->post([](Events& e) {
        if (e.willSearch) e.willSearch();
    });
}

void AvahiDnsServiceBrowser::resolve(const DnsServiceName& service, std::chrono::milliseconds timeout) {
    // After a failed start the search exists without a poll, and the call does nothing.
    if (!search_ || !search_->poll) return;
    // Keeps the poll thread's callbacks out while the services map and its Avahi objects change.
    avahi_threaded_poll_lock(search_->poll);
    search_->resolve(service, timeout);
    avahi_threaded_poll_unlock(search_->poll);
}

void AvahiDnsServiceBrowser::stopResolving(const DnsServiceName& service) {
    if (!search_ || !search_->poll) return;
    avahi_threaded_poll_lock(search_->poll);
    search_->stopResolving(service);
    avahi_threaded_poll_unlock(search_->poll);
}

void AvahiDnsServiceBrowser::stop() {
    if (!search_) return;
    // Needed before the reset: queued closures may still hold the search, so dropping this
    // reference alone would not end its Avahi objects.
    search_->shutdown();
    search_.reset();
}

} // namespace pravex::avahi

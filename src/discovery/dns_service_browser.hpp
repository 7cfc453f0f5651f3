#pragma once
// What receiver discovery needs of the platform's DNS-SD: browse for one
// service type, resolve the services found, and report both. The Avahi
// backend lives in discovery/avahi/; tests use the fake in tests/support/.
//
// Threads: call from the main queue; every event is delivered on the main
// queue, later, never from within a call. After stop() no further event is
// delivered, also none that was already on its way.
//
// One service is reported once, however many interfaces and protocols it
// is seen on; it is removed when it is gone from all of them. A resolution
// gathers the service's addresses across them.

#include <chrono>
#include <functional>
#include <string>

#include "discovery/discovered_receiver.hpp"

namespace pravex {

class DnsServiceBrowser {
public:
    struct Events {
        std::function<void()> willSearch;
        // The search could not start, or ended by failing; text says why.
        std::function<void(const std::string& errorText)> didNotSearch;
        std::function<void()> didStopSearch;
        // moreComing: more events of the same burst follow at once.
        std::function<void(const DnsServiceName& service, bool moreComing)> didFind;
        std::function<void(const DnsServiceName& service, bool moreComing)> didRemove;
        std::function<void(const ResolvedDnsService& resolved)> didResolve;
        std::function<void(const DnsServiceName& service, const std::string& errorText)> didNotResolve;
        // The first burst of finds (what the network answered at once) is complete.
        std::function<void()> didFinishBurst;
    };

    virtual ~DnsServiceBrowser() = default;
    // Starts searching for type in domain (both ending in "."); a search
    // already running is stopped first.
    virtual void search(const std::string& type, const std::string& domain, Events events) = 0;
    // Resolves a service found by the search: one didResolve (possibly
    // followed by others as more of its addresses appear) or one
    // didNotResolve after timeout.
    virtual void resolve(const DnsServiceName& service, std::chrono::milliseconds timeout) = 0;
    // Stops resolving the service; no further event about its resolution.
    virtual void stopResolving(const DnsServiceName& service) = 0;
    // Stops the search and every resolution; delivers nothing more.
    virtual void stop() = 0;
};

} // namespace pravex

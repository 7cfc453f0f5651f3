#pragma once
// DNS-SD browsing and resolution through the Avahi daemon. The Avahi client
// runs on a threaded poll of its own; calls from the main queue take the
// poll's lock, and results are moved to the main queue, where they are
// dropped once the search has stopped.
//
// Avahi reports a service once per interface and protocol, and each
// resolution result carries one address: the service is reported once, and
// its addresses are gathered from a resolver per interface and protocol.
// Each resolver is freed after its first result (Avahi's resolvers would
// go on and report a later time-out); the resolution's own time-out is the
// caller's. Avahi has no "more coming" flag: events before the daemon's
// "all for now" carry moreComing, later ones do not.

#include <memory>

#include "base/main_queue.hpp"
#include "discovery/dns_service_browser.hpp"

namespace pravex::avahi {

class AvahiDnsServiceBrowser final : public DnsServiceBrowser {
public:
    // mainQueue must outlive this object.
    explicit AvahiDnsServiceBrowser(MainQueue& mainQueue);
    ~AvahiDnsServiceBrowser() override;

    void search(const std::string& type, const std::string& domain, Events events) override;
    void resolve(const DnsServiceName& service, std::chrono::milliseconds timeout) override;
    void stopResolving(const DnsServiceName& service) override;
    void stop() override;

    struct Search;

private:
    MainQueue& mainQueue_;
    std::shared_ptr<Search> search_;
};

} // namespace pravex::avahi

#pragma once
// DNS-SD browsing and resolution through the Avahi daemon. The Avahi client
// runs on a threaded poll of its own; calls from the main queue take the
// poll's lock, and results are moved to the main queue, where they are
// dropped once the search has stopped.
//
// Avahi reports a service once per interface and protocol, and a service
// resolver names one address of its host at most: the service is reported
// once; per interface and protocol a resolver reads its host name, port and
// TXT record, and then two record lookups gather every IPv4 (A) and every
// IPv6 (AAAA) address of that host on that interface. Each resolution so
// far is reported as it grows. Every lookup is freed once it has finished
// (a resolver after its result, a record lookup at the daemon's "all for
// now"), and all of them at the resolution's time-out, which is the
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

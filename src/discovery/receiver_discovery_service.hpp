#pragma once
// Finds receivers on the local network: browses DNS-SD for the receivers'
// service type, resolves every service found and publishes the receivers,
// wired ones first. The main window (or `pravex --headless`) starts and
// stops browsing and reads receivers().
//
// Threads: everything on the main queue; the browser delivers its events
// there. Owned by SenderRuntime for the program's life (or by a test).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovered_receiver.hpp"
#include "discovery/dns_service_browser.hpp"

namespace pravex {

class ReceiverDiscoveryService : public std::enable_shared_from_this<ReceiverDiscoveryService> {
public:
    static constexpr std::chrono::milliseconds kResolveTimeout{3000};

    static std::shared_ptr<ReceiverDiscoveryService> create(std::unique_ptr<DnsServiceBrowser> browser);
    struct Key {
        explicit Key() = default;
    };
    ReceiverDiscoveryService(Key, std::unique_ptr<DnsServiceBrowser> browser);
    ~ReceiverDiscoveryService();

    void startBrowsing();
    void stopBrowsing();

    const std::vector<DiscoveredReceiver>& receivers() const { return receivers_; }
    bool isBrowsing() const { return isBrowsing_; }
    const std::optional<std::string>& lastErrorMessage() const { return lastErrorMessage_; }
    // Called after every change of receivers, isBrowsing or lastErrorMessage.
    std::function<void()> onChange;

    // --- browser events, public for tests (main queue)
    void willSearch();
    void didStopSearch();
    void didNotSearch(const std::string& errorText);
    void didFind(const DnsServiceName& service, bool moreComing);
    void didRemove(const DnsServiceName& service, bool moreComing);
    void didResolve(const ResolvedDnsService& resolved);
    void didNotResolve(const DnsServiceName& service, const std::string& errorText);

    void refreshPublishedReceivers();

private:
    template <class T> void set(T& field, T value) {
        field = std::move(value);
        if (onChange) onChange();
    }

    std::vector<DiscoveredReceiver> receivers_;
    bool isBrowsing_ = false;
    std::optional<std::string> lastErrorMessage_;
    std::unique_ptr<DnsServiceBrowser> browser_;
    std::map<std::string, DnsServiceName> servicesByKey_;
    std::map<std::string, DiscoveredReceiver> receiversByKey_;
};

} // namespace pravex

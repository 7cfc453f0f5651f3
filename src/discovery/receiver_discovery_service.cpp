/*
 * Keeps a list of receivers in step with DNS-SD events. startBrowsing() hands the browser a set of
 * handlers; a find is stored in servicesByKey_ and sent off to be resolved, and a usable
 * resolution lands in receiversByKey_. Both maps share the key made by serviceKey().
 * refreshPublishedReceivers() turns the second map into the sorted list that callers read, and
 * state changes go through set(), which calls onChange.
 */
#include "discovery/receiver_discovery_service.hpp"

#include <stdexcept>

#include "discovery/discovery_rules.hpp"

namespace pravex {

// The shared_ptr matters: without such an owner weak_from_this() in startBrowsing() would be empty
// and the handlers would drop their events.
std::shared_ptr<ReceiverDiscoveryService> ReceiverDiscoveryService::create(std::unique_ptr<DnsServiceBrowser> browser) {
    return std::make_shared<ReceiverDiscoveryService>(Key{}, std::move(browser));
}

ReceiverDiscoveryService::ReceiverDiscoveryService(Key, std::unique_ptr<DnsServiceBrowser> browser)
    : browser_(std::move(browser)) {
    if (!browser_) throw std::invalid_argument("ReceiverDiscoveryService needs a DNS-SD browser");
}

ReceiverDiscoveryService::~ReceiverDiscoveryService() {
    if (browser_) browser_->stop();
}

void ReceiverDiscoveryService::startBrowsing() {
    if (isBrowsing_) return;
    set(lastErrorMessage_, std::optional<std::string>());
    // Weak, because the service owns the browser that is given these handlers: a strong reference
    // there could keep the service alive for good.
    std::weak_ptr<ReceiverDiscoveryService> weak = weak_from_this();
    auto with = [weak](auto work) {
        // The lock also keeps the service alive until the handler returns.
        return [weak, work](auto&&... args) {
            if (auto self = weak.lock()) work(*self, args...);
        };
    };
    DnsServiceBrowser::Events events;
    events.willSearch = with([](ReceiverDiscoveryService& self) { self.willSearch(); });
    events.didStopSearch = with([](ReceiverDiscoveryService& self) { self.didStopSearch(); });
    events.didNotSearch = with([](ReceiverDiscoveryService& self, const std::string& e) { self.didNotSearch(e); });
    events.didFind =
        with([](ReceiverDiscoveryService& self, const DnsServiceName& s, bool more) { self.didFind(s, more); });
    events.didRemove =
        with([](ReceiverDiscoveryService& self, const DnsServiceName& s, bool more) { self.didRemove(s, more); });
    events.didResolve = with([](ReceiverDiscoveryService& self, const ResolvedDnsService& r) { self.didResolve(r); });
    events.didNotResolve = with([](ReceiverDiscoveryService& self, const DnsServiceName& s, const std::string& e) {
        self.didNotResolve(s, e);
    });
    events.didFinishBurst = with([](ReceiverDiscoveryService& self) { self.refreshPublishedReceivers(); });
    browser_->search(std::string(kReceiverServiceType), std::string(kReceiverServiceDomain), std::move(events));
    set(isBrowsing_, true);
}

// onChange runs twice here, and at the first call isBrowsing() is still true.
void ReceiverDiscoveryService::stopBrowsing() {
    browser_->stop();
    servicesByKey_.clear();
    receiversByKey_.clear();
    set(receivers_, std::vector<DiscoveredReceiver>());
    set(isBrowsing_, false);
}

void ReceiverDiscoveryService::willSearch() { set(isBrowsing_, true); }

void ReceiverDiscoveryService::didStopSearch() { set(isBrowsing_, false); }

void ReceiverDiscoveryService::didNotSearch(const std::string& errorText) {
    set(isBrowsing_, false);
    set(lastErrorMessage_, std::optional<std::string>("Receiver discovery failed (" + errorText + ")"));
}

// A find alone publishes no receiver; that takes didResolve(). Three finds with moreComing true,
// true and false cause one refresh, at the third.
void ReceiverDiscoveryService::didFind(const DnsServiceName& service, bool moreComing) {
    const std::string key = serviceKey(service);
    servicesByKey_[key] = service;
    browser_->resolve(service, kResolveTimeout);
    if (!moreComing) refreshPublishedReceivers();
}

void ReceiverDiscoveryService::didRemove(const DnsServiceName& service, bool moreComing) {
    const std::string key = serviceKey(service);
    // Asked before the erase below, which would make the service look unknown.
    if (servicesByKey_.count(key)) browser_->stopResolving(service);
    servicesByKey_.erase(key);
    receiversByKey_.erase(key);
    if (!moreComing) refreshPublishedReceivers();
}

void ReceiverDiscoveryService::didResolve(const ResolvedDnsService& resolved) {
    const std::string key = serviceKey(resolved.service);
    // A resolution that gives no receiver leaves the entry from an earlier one in place.
    if (auto receiver = makeReceiver(resolved)) receiversByKey_[key] = std::move(*receiver);
    refreshPublishedReceivers();
}

void ReceiverDiscoveryService::didNotResolve(const DnsServiceName& service, const std::string& errorText) {
    // The service stays in servicesByKey_, so that a later didRemove() still stops its resolving.
    receiversByKey_.erase(serviceKey(service));
    set(lastErrorMessage_,
        std::optional<std::string>("Could not resolve " + displaySafeText(service.name) + " (" + errorText + ")"));
    refreshPublishedReceivers();
}

// Rebuilds the whole list each time; onChange is called even when the result is the same.
void ReceiverDiscoveryService::refreshPublishedReceivers() {
    std::vector<DiscoveredReceiver> receivers;
    receivers.reserve(receiversByKey_.size());
    for (const auto& [key, receiver] : receiversByKey_)
        receivers.push_back(receiver);
    sortForPublishing(receivers);
    set(receivers_, std::move(receivers));
}

} // namespace pravex

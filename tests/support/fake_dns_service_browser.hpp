#pragma once
// A DNS-SD browser for tests: records what its owner asks for and keeps the
// events, which the test fires (on the test's main queue) to play the network.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "discovery/dns_service_browser.hpp"

namespace pravex::testing {

class FakeDnsServiceBrowser final : public DnsServiceBrowser {
public:
    struct State {
        std::vector<std::pair<std::string, std::string>> searches; // type, domain
        std::vector<std::pair<DnsServiceName, std::chrono::milliseconds>> resolves;
        std::vector<DnsServiceName> stoppedResolves;
        int stopCount = 0;
        Events events; // of the running search; empty once stopped
    };

    explicit FakeDnsServiceBrowser(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void search(const std::string& type, const std::string& domain, Events events) override {
        state_->searches.emplace_back(type, domain);
        state_->events = std::move(events);
    }
    void resolve(const DnsServiceName& service, std::chrono::milliseconds timeout) override {
        state_->resolves.emplace_back(service, timeout);
    }
    void stopResolving(const DnsServiceName& service) override { state_->stoppedResolves.push_back(service); }
    void stop() override {
        ++state_->stopCount;
        state_->events = {};
    }

private:
    std::shared_ptr<State> state_;
};

} // namespace pravex::testing

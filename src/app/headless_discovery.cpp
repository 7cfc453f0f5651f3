/*
 * Supports the headless sender's work with discovered receivers: it formats one for listing, tells
 * numeric addresses from names, and searches by name. The search runs on callbacks: each change in
 * the service queues a look at its list, and a timer ends the wait. Both paths meet in one
 * function that delivers a single result.
 */
#include "app/headless_discovery.hpp"

#include <arpa/inet.h>

#include <memory>

namespace pravex {

std::string receiverListLine(const DiscoveredReceiver& receiver) {
    std::string best = "-";
    if (!receiver.pathOptions.empty()) {
        const auto& option = receiver.pathOptions.front();
        best = std::string(toString(option.kind)) + " " + option.host;
    }
    return logSafeText(receiver.displayName) + "\t" + logSafeText(receiver.endpointSummary) + "\t" + best;
}

bool isNumericHost(const std::string& text) {
    unsigned char buffer[16];
    // A zone suffix is cut off for the IPv6 test only: "fe80::1%eth0" is tested as "fe80::1".
    const std::string host = text.substr(0, text.find('%'));
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

void findReceiverByName(MainQueue& mainQueue, ReceiverDiscoveryService& discovery, const std::string& name,
                        std::chrono::nanoseconds wait, std::function<void(std::optional<DiscoveredReceiver>)> done) {
    // Shared by every copy of finish, so that a late look or the timer cannot call done again.
    auto finished = std::make_shared<bool>(false);
    auto finish = [finished, done, &discovery](std::optional<DiscoveredReceiver> receiver) {
        if (*finished) return;
        *finished = true;
        discovery.onChange = nullptr;
        discovery.stopBrowsing();
        done(std::move(receiver));
    };
    auto look = [&discovery, name, finish] {
        for (const auto& receiver : discovery.receivers()) {
            if (receiver.displayName == name) return finish(receiver);
        }
        // A search that could not run finds nothing later either.
        if (!discovery.isBrowsing() && discovery.lastErrorMessage()) finish(std::nullopt);
    };
    // onChange is called from within the service: finish after it returns.
    discovery.onChange = [&mainQueue, look] { mainQueue.async(look); };
    discovery.startBrowsing();
    mainQueue.asyncAfter(wait, [finish, look] {
        look();
        finish(std::nullopt);
    });
}

} // namespace pravex

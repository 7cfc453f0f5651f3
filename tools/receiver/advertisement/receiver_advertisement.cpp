/*
 * Builds the TXT values and the interface name from the listen host, the display size and the
 * addresses the interfaces have at the time of the call. The local IPv4 addresses are first cut
 * down to those the listen host covers; the preferred host and the path options both come from
 * that list, in its order. It keeps no state, so a caller follows network changes by calling
 * again.
 */
#include "advertisement/receiver_advertisement.hpp"

#include <algorithm>

#include "discovery/discovery_rules.hpp"
#include "net/network_diagnostics.hpp"

namespace pravex::receiver {

namespace {

// An empty host counts as listening everywhere, like the two written-out forms.
bool isWildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

} // namespace

ReceiverAdvertisement makeReceiverAdvertisement(const std::string& listenHost,
                                                const std::optional<ReceiverDisplayMetrics>& metrics,
                                                NetworkInterfacePlatform& interfaces) {
    ReceiverAdvertisement out;
    std::vector<LocalInterfaceAddress> listened;
    for (auto& address : NetworkDiagnostics::localIPv4Addresses(interfaces)) {
        // The order is kept, because the steps below take the front of the list as the best.
        if (isWildcard(listenHost) || address.address == listenHost) listened.push_back(std::move(address));
    }
    if (!isWildcard(listenHost)) {
        // Loopback too: a receiver bound to 127.0.0.1 is advertised on lo alone.
        if (auto entries = interfaces.interfaceAddresses()) {
            // Compares text, so the listen host must be spelled as the platform spells it. Without
            // a match, or when the query fails, interfaceName stays empty.
            auto match = std::find_if(entries->begin(), entries->end(),
                                      [&](const InterfaceAddressEntry& e) { return e.numericHost == listenHost; });
            if (match != entries->end()) out.interfaceName = match->name;
        }
    }

    std::string descriptor = "Pravex Receiver";
    if (metrics) {
        descriptor += " " + std::to_string(metrics->logicalWidth) + "x" + std::to_string(metrics->logicalHeight);
    }
    out.txt.emplace_back(std::string(ReceiverTxtKey::displayName), descriptor);
    out.txt.emplace_back(std::string(ReceiverTxtKey::deviceFamily), "display");
    // A bridge of virtual links (docker0, virbr0) reaches nothing outside
    // this computer: never the host senders are sent to first.
    auto preferred = std::find_if(listened.begin(), listened.end(),
                                  [](const LocalInterfaceAddress& a) { return a.kind != LocalInterfaceKind::bridge; });
    // If bridges are all there is, both preferred keys are left out, though the path options still
    // list the bridges.
    if (preferred != listened.end()) {
        out.txt.emplace_back(std::string(ReceiverTxtKey::preferredHost), preferred->address);
        out.txt.emplace_back(std::string(ReceiverTxtKey::preferredHostIsWired),
                             NetworkDiagnostics::isWiredKind(preferred->kind) ? "1" : "0");
    }
    if (!listened.empty()) {
        // As many options as one TXT string holds, best first.
        const std::size_t room = kMaxTxtEntryBytes - ReceiverTxtKey::pathOptions.size() - 1;
        std::string options;
        for (const auto& address : listened) {
            std::string option = std::string(toString(address.kind)) + "=" + address.address;
            // Every option but the first needs one more byte for its comma: 30 bytes so far and an
            // option of 20 make 51.
            const std::size_t needed = option.size() + (options.empty() ? 0 : 1);
            // Stops at the first option that does not fit instead of trying shorter ones after it,
            // so the value is an unbroken run from the top of the ranking.
            if (options.size() + needed > room) break;
            options += (options.empty() ? "" : ",") + option;
        }
        out.txt.emplace_back(std::string(ReceiverTxtKey::pathOptions), options);
    }
    return out;
}

} // namespace pravex::receiver

#pragma once
// Receiver discovery for `pravex --headless`: listing what DNS-SD finds, and
// turning a --connect text into a receiver found by its name.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.hpp"
#include "discovery/discovery_rules.hpp"
#include "discovery/receiver_discovery_service.hpp"

namespace pravex {

// How long the headless sender browses before it lists what it found, or
// gives up looking for a receiver by name.
inline constexpr std::chrono::seconds kHeadlessDiscoveryWait{3};

// One line per receiver: name, endpoint and best path ("kind host"), tab-separated.
std::string receiverListLine(const DiscoveredReceiver& receiver);

// True when text is a numeric IPv4 or IPv6 address (never looked up by name).
bool isNumericHost(const std::string& text);

// Browses on the main queue until a receiver named name is listed or wait
// has passed, then calls done with it (or none) on the main queue. The
// service keeps browsing afterwards only while done keeps it.
void findReceiverByName(MainQueue& mainQueue, ReceiverDiscoveryService& discovery, const std::string& name,
                        std::chrono::nanoseconds wait, std::function<void(std::optional<DiscoveredReceiver>)> done);

} // namespace pravex

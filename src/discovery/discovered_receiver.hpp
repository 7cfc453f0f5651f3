#pragma once
// A receiver found by DNS-SD, and the records the discovery rules work on.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/local_interface.hpp"

namespace pravex {

enum class DiscoveredReceiverVisualKind { imac, macMini, macStudio, macbookAir, studioDisplay, macbookPro, display };

std::string_view toString(DiscoveredReceiverVisualKind kind);
std::optional<DiscoveredReceiverVisualKind> discoveredReceiverVisualKindFromString(std::string_view text);

struct DiscoveryPathOption {
    std::string host;
    LocalInterfaceKind kind = LocalInterfaceKind::other;
    const std::string& id() const { return host; }
    friend bool operator==(const DiscoveryPathOption&, const DiscoveryPathOption&) = default;
};

struct ResolvedDiscoveryHost {
    std::string host;
    bool prefersWiredPath = false;
    friend bool operator==(const ResolvedDiscoveryHost&, const ResolvedDiscoveryHost&) = default;
};

// Text from the network made safe to show: control characters (C0, DEL,
// C1) and bytes that are not UTF-8 each become U+FFFD, so that nothing is
// hidden and nothing moves the cursor or ends a line.
std::string displaySafeText(std::string_view text);
// Text from the network made safe for one log line: control characters,
// backslashes and bytes that are not UTF-8 become \xNN escapes.
std::string logSafeText(std::string_view text);

struct DiscoveredReceiver {
    // The service key: domain|type|name.
    std::string id;
    // The service's instance name, as advertised: it may hold control
    // characters. Show safeDisplayName() instead.
    std::string displayName;
    // The TXT value "displayName", trimmed.
    std::optional<std::string> displayDescriptor;
    std::string host;
    std::uint16_t port = 0;
    // host:port, without brackets around an IPv6 host.
    std::string endpointSummary;
    bool prefersWiredPath = false;
    DiscoveredReceiverVisualKind visualKind = DiscoveredReceiverVisualKind::display;
    // Best first.
    std::vector<DiscoveryPathOption> pathOptions;
    friend bool operator==(const DiscoveredReceiver&, const DiscoveredReceiver&) = default;

    // The instance name to show to people (see displaySafeText).
    std::string safeDisplayName() const { return displaySafeText(displayName); }
};

// A DNS-SD service instance. Type and domain end in "." ("_tessaly._tcp.", "local.").
struct DnsServiceName {
    std::string name;
    std::string type;
    std::string domain;
    friend bool operator==(const DnsServiceName&, const DnsServiceName&) = default;
};

// TXT keys to their raw values; a key present without "=" has an empty value.
using TxtRecord = std::map<std::string, std::string>;

// What resolving a service gave.
struct ResolvedDnsService {
    DnsServiceName service;
    // As the system reports it (0 and values above 65535 are refused later).
    std::int64_t port = 0;
    std::optional<std::string> hostName;
    // Numeric IPv4 and IPv6 addresses, in the order they were found.
    std::vector<std::string> addresses;
    // None when the service has no TXT record.
    std::optional<TxtRecord> txtRecord;
};

} // namespace pravex

#pragma once
// This machine's network interfaces as the rest of the program sees them:
// the kind of each interface, its IPv4 addresses, and the platform facility
// that lists them. The Linux backend (net/linux/) reads getifaddrs and sysfs;
// tests use the fake in tests/support/.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pravex {

// The kind of link an interface is; also the text values of discovery
// records.
enum class LocalInterfaceKind { thunderboltBridge, wiredEthernet, wifi, bridge, other };

std::string_view toString(LocalInterfaceKind kind);
// Exactly one of the five text values (case-sensitive, no trimming); else none.
std::optional<LocalInterfaceKind> localInterfaceKindFromString(std::string_view text);

struct LocalInterfaceAddress {
    std::string interfaceName;
    // Numeric IPv4 address.
    std::string address;
    LocalInterfaceKind kind = LocalInterfaceKind::other;

    friend bool operator==(const LocalInterfaceAddress&, const LocalInterfaceAddress&) = default;
};

// What the system says an interface is, beyond its name.
enum class SystemInterfaceType { ieee80211, ethernet };

struct SystemNetworkInterface {
    // The interface name (en0, eth0, bridge0); none when the system has no name for it.
    std::optional<std::string> bsdName;
    std::optional<SystemInterfaceType> systemType;
    // A label such as "Thunderbolt Bridge" or "Bridge"; none when there is none.
    std::optional<std::string> displayName;
    // The type and label come from facts about the device (the Linux sysfs),
    // which say all there is to say: the interface's name means nothing then.
    // False where the system knows less, and names must fill in.
    bool hasDeviceFacts = false;
};

// One entry of the system's interface address list (getifaddrs).
struct InterfaceAddressEntry {
    std::string name;
    // IFF_UP, IFF_RUNNING, IFF_LOOPBACK and the rest, as the platform defines them.
    unsigned int flags = 0;
    // The address family (AF_INET, AF_INET6, ...); none when the entry has no address.
    std::optional<int> family;
    // The address as numeric text (IPv4 and IPv6 only); none when it could not be turned into text.
    std::optional<std::string> numericHost;
};

// The system's interface facilities. Any thread; every call reads the system anew.
class NetworkInterfacePlatform {
public:
    virtual ~NetworkInterfacePlatform() = default;
    // Every interface the system knows; empty when that cannot be read.
    virtual std::vector<SystemNetworkInterface> systemInterfaces() = 0;
    // The address list in the system's order; none when it cannot be read.
    virtual std::optional<std::vector<InterfaceAddressEntry>> interfaceAddresses() = 0;
};

} // namespace pravex

/*
 * Turns the platform's interface list into link kinds and ranks the IPv4 addresses by them.
 * classifyInterface settles a kind from label, name and type; localIPv4Addresses looks up that
 * kind for each address entry by interface name, filters the entries and sorts them by
 * hostPreferenceScore. No state is kept between calls. Kinds and addresses come from separate
 * reads of the system, so an interface can be in one and not in the other; its kind is then
 * inferred from its name.
 */
#include "net/network_diagnostics.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

namespace pravex {

std::string_view toString(LocalInterfaceKind kind) {
    switch (kind) {
    case LocalInterfaceKind::thunderboltBridge:
        return "thunderboltBridge";
    case LocalInterfaceKind::wiredEthernet:
        return "wiredEthernet";
    case LocalInterfaceKind::wifi:
        return "wifi";
    case LocalInterfaceKind::bridge:
        return "bridge";
    case LocalInterfaceKind::other:
        return "other";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so
    // compilers can warn when a new kind is not handled.
    return "other";
}

// Searches through toString, so both directions share one set of texts. A new kind must also join
// this list, or its text will not parse.
std::optional<LocalInterfaceKind> localInterfaceKindFromString(std::string_view text) {
    for (auto kind : {LocalInterfaceKind::thunderboltBridge, LocalInterfaceKind::wiredEthernet,
                      LocalInterfaceKind::wifi, LocalInterfaceKind::bridge, LocalInterfaceKind::other}) {
        if (toString(kind) == text) return kind;
    }
    return std::nullopt;
}

namespace NetworkDiagnostics {

namespace {

// Changes ASCII letters only, independent of the locale; bytes of UTF-8 names pass through
// unchanged.
std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Up means up with carrier: a bridge without members (docker0, virbr0) is
// up and has addresses, but no link leaves the machine through it.
bool isUpWithCarrier(unsigned int flags) { return (flags & IFF_UP) && (flags & IFF_RUNNING); }

} // namespace

LocalInterfaceKind inferInterfaceKind(std::string_view interfaceName) {
    const std::string name = lowercased(interfaceName);
    if (startsWith(name, "bridge") || startsWith(name, "thunder")) return LocalInterfaceKind::thunderboltBridge;
    return LocalInterfaceKind::other;
}

// The first matching rule wins, so the order matters. "bridge0" typed ethernet without device
// facts is thunderboltBridge by its name; with device facts the name is skipped and it becomes
// wiredEthernet.
LocalInterfaceKind classifyInterface(std::string_view interfaceName, std::optional<SystemInterfaceType> systemType,
                                     const std::optional<std::string>& displayName, bool hasDeviceFacts) {
    const std::string name = lowercased(interfaceName);
    const std::string label = displayName ? lowercased(*displayName) : std::string();
    // Must come before the plain "bridge" test below, which this label would also match.
    if (contains(label, "thunderbolt bridge")) return LocalInterfaceKind::thunderboltBridge;
    // The name rules follow macOS naming (bridge0 is the Thunderbolt Bridge);
    // on Linux any bridge may be called so, and the device facts decide.
    if (!hasDeviceFacts && startsWith(name, "bridge")) return LocalInterfaceKind::thunderboltBridge;
    if (systemType == SystemInterfaceType::ieee80211) return LocalInterfaceKind::wifi;
    if (systemType == SystemInterfaceType::ethernet) return LocalInterfaceKind::wiredEthernet;
    if (contains(label, "bridge")) return LocalInterfaceKind::bridge;
    return hasDeviceFacts ? LocalInterfaceKind::other : inferInterfaceKind(interfaceName);
}

std::map<std::string, LocalInterfaceKind> interfaceKindsByBSDName(NetworkInterfacePlatform& platform) {
    std::map<std::string, LocalInterfaceKind> kinds;
    for (const auto& interface : platform.systemInterfaces()) {
        if (!interface.bsdName) continue;
        // When a name is listed twice, the later entry replaces the earlier one.
        kinds[*interface.bsdName] = classifyInterface(*interface.bsdName, interface.systemType, interface.displayName,
                                                      interface.hasDeviceFacts);
    }
    return kinds;
}

std::set<std::string> interfacesWithDeviceFacts(NetworkInterfacePlatform& platform) {
    std::set<std::string> names;
    for (const auto& interface : platform.systemInterfaces()) {
        if (interface.bsdName && interface.hasDeviceFacts) names.insert(*interface.bsdName);
    }
    return names;
}

bool isWiredKind(LocalInterfaceKind kind) {
    return kind == LocalInterfaceKind::thunderboltBridge || kind == LocalInterfaceKind::wiredEthernet;
}

std::int64_t baseScore(LocalInterfaceKind kind) {
    switch (kind) {
    case LocalInterfaceKind::thunderboltBridge:
        return 0;
    case LocalInterfaceKind::wiredEthernet:
        return 10;
    case LocalInterfaceKind::wifi:
        return 40;
    case LocalInterfaceKind::bridge:
        // Below Wi-Fi: a bridge known to carry a wired link is classified
        // by that link; what remains here (docker0, virbr0) leads only to
        // containers and virtual machines on this computer.
        return 50;
    case LocalInterfaceKind::other:
        return 30;
    }
    return 30;
}

bool isPrivateIPv4(std::string_view address) {
    if (startsWith(address, "10.") || startsWith(address, "192.168.")) return true;
    for (int second = 16; second <= 31; ++second) {
        if (startsWith(address, "172." + std::to_string(second) + ".")) return true;
    }
    return false;
}

// Adjusts the base by -5 to +3. Bases lie at least 10 apart, so the address range orders addresses
// within a kind and never lifts one kind over another: wiredEthernet spans 9 to 13, other 29 to
// 33.
std::int64_t hostPreferenceScore(const LocalInterfaceAddress& address) {
    const std::int64_t base = baseScore(address.kind);
    if (startsWith(address.address, "169.254.")) {
        return address.kind == LocalInterfaceKind::thunderboltBridge ? base - 5 : base - 1;
    }
    return isPrivateIPv4(address.address) ? base + 1 : base + 3;
}

std::vector<LocalInterfaceAddress> localIPv4Addresses(NetworkInterfacePlatform& platform) {
    const auto kinds = interfaceKindsByBSDName(platform);
    const auto entries = platform.interfaceAddresses();
    // An unreadable address list gives the same empty result as a machine with no usable address.
    if (!entries) return {};
    std::vector<LocalInterfaceAddress> out;
    for (const auto& entry : *entries) {
        if (!isUpWithCarrier(entry.flags) || (entry.flags & IFF_LOOPBACK)) continue;
        // An entry without a family is dropped here too, since an empty optional compares unequal
        // to AF_INET.
        if (entry.family != AF_INET || !entry.numericHost) continue;
        auto known = kinds.find(entry.name);
        const LocalInterfaceKind kind = known != kinds.end() ? known->second : inferInterfaceKind(entry.name);
        out.push_back({entry.name, *entry.numericHost, kind});
    }
    std::stable_sort(out.begin(), out.end(), [](const LocalInterfaceAddress& a, const LocalInterfaceAddress& b) {
        const auto scoreA = hostPreferenceScore(a), scoreB = hostPreferenceScore(b);
        if (scoreA != scoreB) return scoreA < scoreB;
        if (a.interfaceName != b.interfaceName) return a.interfaceName < b.interfaceName;
        return a.address < b.address;
    });
    return out;
}

std::vector<std::string> localIPv4Descriptions(NetworkInterfacePlatform& platform) {
    std::vector<std::string> out;
    for (const auto& address : localIPv4Addresses(platform))
        out.push_back(address.interfaceName + ": " + address.address);
    return out;
}

} // namespace NetworkDiagnostics
} // namespace pravex

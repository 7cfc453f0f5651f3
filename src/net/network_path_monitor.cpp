/*
 * Condenses the address list into one NetworkPath: entries are filtered by flags and family,
 * merged by interface name, and typed through the kinds from NetworkDiagnostics.
 */
#include "net/network_path_monitor.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/network_diagnostics.hpp"

namespace pravex {

NetworkPath currentNetworkPath(NetworkInterfacePlatform& platform) {
    NetworkPath path;
    const auto entries = platform.interfaceAddresses();
    // An unreadable list yields the default path, unsatisfied and without interfaces.
    if (!entries) return path;
    const auto kinds = NetworkDiagnostics::interfaceKindsByBSDName(platform);
    const auto described = NetworkDiagnostics::interfacesWithDeviceFacts(platform);
    for (const auto& entry : *entries) {
        const bool upWithCarrier = (entry.flags & IFF_UP) && (entry.flags & IFF_RUNNING);
        if (!upWithCarrier || (entry.flags & IFF_LOOPBACK)) continue;
        if (entry.family != AF_INET && entry.family != AF_INET6) continue;
        // The list has one entry per address, so an interface with both IPv4 and IPv6 comes up
        // more than once; the first usable entry fixes its place.
        const bool listed = std::any_of(path.availableInterfaces.begin(), path.availableInterfaces.end(),
                                        [&](const NetworkPathInterface& i) { return i.name == entry.name; });
        if (listed) continue;
        auto known = kinds.find(entry.name);
        const LocalInterfaceKind kind =
            known != kinds.end() ? known->second : NetworkDiagnostics::inferInterfaceKind(entry.name);
        // thunderboltBridge and bridge both stay other here, so callers cannot tell them apart by
        // type.
        NetworkInterfaceType type = NetworkInterfaceType::other;
        if (kind == LocalInterfaceKind::wiredEthernet) type = NetworkInterfaceType::wiredEthernet;
        if (kind == LocalInterfaceKind::wifi) type = NetworkInterfaceType::wifi;
        path.availableInterfaces.push_back({entry.name, type, described.count(entry.name) > 0});
    }
    path.satisfied = !path.availableInterfaces.empty();
    return path;
}

} // namespace pravex

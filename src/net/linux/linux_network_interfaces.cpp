/*
 * Describes the machine's network interfaces from the folders under root_, one per interface in
 * the layout of Linux's /sys/class/net, and lists their addresses through getifaddrs. The type and
 * display name follow from which entries a folder has, its hardware type and the driver bound to
 * its device; a bridge is judged by its members. A file that is absent or unreadable counts as a
 * missing fact, not as an error. The two listings are independent, and both carry the interface
 * name.
 */
#include "net/linux/linux_network_interfaces.hpp"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>

namespace pravex::net {

namespace fs = std::filesystem;

namespace {

// Looks at the entry itself without following a link, so a link whose target is gone still counts
// as present.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

bool isFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Without a readable number the result is nullopt, which equals no ARPHRD value, so such an
// interface does not pass for Ethernet.
std::optional<int> hardwareType(const fs::path& folder) {
    std::ifstream in(folder / "type");
    int type = 0;
    if (!(in >> type)) return std::nullopt;
    return type;
}

// The name of the driver bound to the interface's device, or empty.
std::string driverName(const fs::path& folder) {
    std::error_code ec;
    // The entry is a link to the driver's folder, and its last part is the name: a target ending
    // in "drivers/e1000e" gives "e1000e".
    const fs::path target = fs::read_symlink(folder / "device" / "driver", ec);
    return ec ? std::string() : target.filename().string();
}

constexpr std::string_view kThunderboltDriver = "thunderbolt-net";

bool hasCarrier(const fs::path& folder) {
    // Reading fails while the interface is down.
    std::ifstream in(folder / "carrier");
    int carrier = 0;
    return (in >> carrier) && carrier == 1;
}

bool isWireless(const fs::path& folder) { return present(folder / "wireless") || present(folder / "phy80211"); }

// Ethernet with a device behind it (USB adapters too); veth, tap, dummy
// and bridges have no device.
bool isEthernetDevice(const fs::path& folder) {
    // Wi-Fi interfaces report the Ethernet hardware type too, so they have to be ruled out first.
    return !isWireless(folder) && hardwareType(folder) == ARPHRD_ETHER && present(folder / "device");
}

enum class WiredMember { none, ethernet, thunderbolt };

// The best wired link among the bridge's members that have carrier.
// brif/<member> links to the member's brport folder; the member itself is
// a sibling of the bridge.
WiredMember wiredMember(const fs::path& folder) {
    // A Thunderbolt member settles the answer at once, while an Ethernet one is only noted because
    // a Thunderbolt one may follow. A folder without brif gives none.
    WiredMember best = WiredMember::none;
    std::error_code ec;
    for (fs::directory_iterator it(folder / "brif", ec), end; !ec && it != end; it.increment(ec)) {
        // For /sys/class/net/br0 with the entry brif/eth0 this is /sys/class/net/eth0.
        const fs::path member = folder.parent_path() / it->path().filename();
        if (!hasCarrier(member)) continue;
        if (driverName(member) == kThunderboltDriver) return WiredMember::thunderbolt;
        if (isEthernetDevice(member)) best = WiredMember::ethernet;
    }
    return best;
}

} // namespace

// An interface that is neither wireless nor Ethernet with a device keeps the default systemType,
// unless it is a bridge with a wired Ethernet member.
SystemNetworkInterface LinuxNetworkInterfacePlatform::describe(const fs::path& folder) {
    SystemNetworkInterface out;
    out.bsdName = folder.filename().string();
    out.hasDeviceFacts = true;
    if (isWireless(folder)) {
        out.systemType = SystemInterfaceType::ieee80211;
    } else if (isEthernetDevice(folder)) {
        out.systemType = SystemInterfaceType::ethernet;
    }
    // Tested before the bridge folder, so an interface run by the Thunderbolt driver gets this
    // name directly.
    if (driverName(folder) == kThunderboltDriver) {
        out.displayName = "Thunderbolt Bridge";
    } else if (isFolder(folder / "bridge")) {
        // A bridge is wired only through a wired member with carrier; one
        // of virtual members (veth, tap: docker0, virbr0) stays a "Bridge".
        switch (wiredMember(folder)) {
        case WiredMember::thunderbolt:
            out.displayName = "Thunderbolt Bridge";
            break;
        case WiredMember::ethernet:
            out.systemType = SystemInterfaceType::ethernet;
            out.displayName = "Bridge";
            break;
        case WiredMember::none:
            out.displayName = "Bridge";
            break;
        }
    }
    return out;
}

std::vector<SystemNetworkInterface> LinuxNetworkInterfacePlatform::systemInterfaces() {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        // The check follows links, which is what the entries of /sys/class/net are; plain files
        // such as bonding_masters are left out.
        if (isFolder(it->path())) folders.push_back(it->path());
    }
    // Directory order is unspecified; sorting keeps the result the same from call to call.
    std::sort(folders.begin(), folders.end());
    std::vector<SystemNetworkInterface> out;
    out.reserve(folders.size());
    for (const auto& folder : folders)
        out.push_back(describe(folder));
    return out;
}

// Gives one entry per address, so an interface with IPv4 and IPv6 appears more than once. Entries
// without an address, or of another family, are kept without a numericHost. Only a failing
// getifaddrs gives nullopt.
std::optional<std::vector<InterfaceAddressEntry>> LinuxNetworkInterfacePlatform::interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddressEntry> out;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        InterfaceAddressEntry entry;
        entry.name = it->ifa_name ? it->ifa_name : "";
        entry.flags = it->ifa_flags;
        if (it->ifa_addr) {
            const int family = it->ifa_addr->sa_family;
            entry.family = family;
            if (family == AF_INET || family == AF_INET6) {
                // getnameinfo expects the address size of the family. NI_NUMERICHOST makes it
                // format the address without asking a name server.
                const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
                char host[NI_MAXHOST] = {};
                if (getnameinfo(it->ifa_addr, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0)
                    entry.numericHost = host;
            }
        }
        out.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return out;
}

} // namespace pravex::net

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

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

bool isFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::optional<int> hardwareType(const fs::path& folder) {
    std::ifstream in(folder / "type");
    int type = 0;
    if (!(in >> type)) return std::nullopt;
    return type;
}

// The name of the driver bound to the interface's device, or empty.
std::string driverName(const fs::path& folder) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(folder / "device" / "driver", ec);
    return ec ? std::string() : target.filename().string();
}

constexpr std::string_view kThunderboltDriver = "thunderbolt-net";

bool bridgesThunderbolt(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder / "brif", ec), end; !ec && it != end; it.increment(ec)) {
        // brif/<member> links to the member's brport folder; its device is one level up.
        if (driverName(folder.parent_path() / it->path().filename()) == kThunderboltDriver) return true;
    }
    return false;
}

} // namespace

SystemNetworkInterface LinuxNetworkInterfacePlatform::describe(const fs::path& folder) {
    SystemNetworkInterface out;
    out.bsdName = folder.filename().string();
    if (present(folder / "wireless") || present(folder / "phy80211")) {
        out.systemType = SystemInterfaceType::ieee80211;
    } else if (hardwareType(folder) == ARPHRD_ETHER && present(folder / "device")) {
        out.systemType = SystemInterfaceType::ethernet;
    }
    if (driverName(folder) == kThunderboltDriver) {
        out.displayName = "Thunderbolt Bridge";
    } else if (isFolder(folder / "bridge")) {
        out.displayName = bridgesThunderbolt(folder) ? "Thunderbolt Bridge" : "Bridge";
    }
    return out;
}

std::vector<SystemNetworkInterface> LinuxNetworkInterfacePlatform::systemInterfaces() {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        if (isFolder(it->path())) folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end());
    std::vector<SystemNetworkInterface> out;
    out.reserve(folders.size());
    for (const auto& folder : folders)
        out.push_back(describe(folder));
    return out;
}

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

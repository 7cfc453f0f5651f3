#pragma once
// The interface list on Linux: addresses and flags from getifaddrs, and what
// each interface is from sysfs (device facts: names are not looked at):
//   wireless/ or phy80211      → IEEE 802.11
//   Ethernet type (1) with a device link (a physical device, USB adapters
//   too; veth, tap and bridges have none)  → Ethernet
//   driver thunderbolt-net     → labelled "Thunderbolt Bridge"
//   bridge/                    → by its members that have carrier: a
//     thunderbolt-net member → "Thunderbolt Bridge"; an Ethernet member →
//     Ethernet, labelled "Bridge"; only virtual members (veth, tap), or
//     none with carrier → "Bridge", which is no wired link
// The sysfs root is given so that tests classify fixture trees.

#include <filesystem>

#include "net/local_interface.hpp"

namespace pravex::net {

class LinuxNetworkInterfacePlatform final : public NetworkInterfacePlatform {
public:
    explicit LinuxNetworkInterfacePlatform(std::filesystem::path sysfsClassNet = "/sys/class/net")
        : root_(std::move(sysfsClassNet)) {}

    // In name order.
    std::vector<SystemNetworkInterface> systemInterfaces() override;
    std::optional<std::vector<InterfaceAddressEntry>> interfaceAddresses() override;

    // One interface's sysfs folder, read as above.
    static SystemNetworkInterface describe(const std::filesystem::path& interfaceFolder);

private:
    std::filesystem::path root_;
};

} // namespace pravex::net

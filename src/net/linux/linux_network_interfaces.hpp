#pragma once
// The interface list on Linux: addresses and flags from getifaddrs, and what
// each interface is from sysfs:
//   wireless/ or phy80211      → IEEE 802.11
//   Ethernet type (1) with a device link (a physical device; veth, tap and
//   bridges have none)           → Ethernet
//   driver thunderbolt-net, or a bridge with such a member → labelled "Thunderbolt Bridge"
//   bridge/                    → labelled "Bridge"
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

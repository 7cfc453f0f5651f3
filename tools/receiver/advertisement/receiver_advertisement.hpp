#pragma once
// What the receiver advertises over DNS-SD: the TXT values senders read
// ("displayName", "deviceFamily", "preferredHost", "preferredHostIsWired",
// "pathOptions") and the interface to advertise on. Only addresses the
// receiver actually listens on are named, ranked and classified the way the
// sender classifies its own interfaces.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/local_interface.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex::receiver {

struct ReceiverAdvertisement {
    std::vector<std::pair<std::string, std::string>> txt;
    // The interface of a listen address bound to one interface; none for a
    // wildcard address.
    std::optional<std::string> interfaceName;
};

ReceiverAdvertisement makeReceiverAdvertisement(const std::string& listenHost,
                                                const std::optional<ReceiverDisplayMetrics>& metrics,
                                                NetworkInterfacePlatform& interfaces);

} // namespace pravex::receiver

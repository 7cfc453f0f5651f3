#pragma once
// The network path on Linux: an rtnetlink socket subscribed to link and
// IPv4/IPv6 address changes, read on the monitor's queue. A burst of
// messages (an interface coming up brings several) is reported once, a
// short moment after its first message; the path itself is read from the
// interface list (currentNetworkPath). Without the socket the path is
// reported once at start and a diagnostic line says why no more follow.

#include <chrono>
#include <memory>

#include "net/network_path_monitor.hpp"

namespace pravex::net {

class RtnetlinkPathMonitor final : public NetworkPathMonitor {
public:
    static constexpr std::chrono::milliseconds kCoalescingDelay{100};

    explicit RtnetlinkPathMonitor(std::shared_ptr<NetworkInterfacePlatform> interfaces);
    ~RtnetlinkPathMonitor() override;
    void start(SerialQueue& queue, std::function<void(const NetworkPath&)> handler) override;

    struct State;

private:
    std::shared_ptr<NetworkInterfacePlatform> interfaces_;
    std::shared_ptr<State> state_;
};

} // namespace pravex::net

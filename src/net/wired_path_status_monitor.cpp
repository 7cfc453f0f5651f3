#include "net/wired_path_status_monitor.hpp"

#include <algorithm>
#include <stdexcept>

#include "net/network_diagnostics.hpp"

namespace pravex {

std::shared_ptr<WiredPathStatusMonitor>
WiredPathStatusMonitor::create(std::unique_ptr<NetworkPathMonitor> monitor,
                               std::shared_ptr<NetworkInterfacePlatform> interfaces) {
    return std::make_shared<WiredPathStatusMonitor>(Key{}, std::move(monitor), std::move(interfaces));
}

WiredPathStatusMonitor::WiredPathStatusMonitor(Key, std::unique_ptr<NetworkPathMonitor> monitor,
                                               std::shared_ptr<NetworkInterfacePlatform> interfaces)
    : monitor_(std::move(monitor)), interfaces_(std::move(interfaces)) {
    if (!monitor_ || !interfaces_) throw std::invalid_argument("WiredPathStatusMonitor needs its platform");
}

WiredPathStatusMonitor::~WiredPathStatusMonitor() {
    queue_.sync([this] { monitor_.reset(); });
}

void WiredPathStatusMonitor::start() {
    if (isStarted_.exchange(true)) return;
    // The handler may use this object without holding it: the platform
    // monitor that calls it is destroyed on the queue, by the destructor,
    // before anything else here goes away. Holding a strong reference in the
    // handler instead could make the handler's own caller destroy itself.
    queue_.async([this] {
        monitor_->start(queue_, [this](const NetworkPath& path) {
            const bool wired = detectWiredPath(path, *interfaces_);
            if (onUpdate) onUpdate(wired);
        });
    });
}

bool WiredPathStatusMonitor::detectWiredPath(const NetworkPath& path, NetworkInterfacePlatform& interfaces) {
    if (!path.satisfied) return false;
    for (const auto& interface : path.availableInterfaces) {
        if (interface.type == NetworkInterfaceType::wiredEthernet) return true;
        // The names are macOS naming; where device facts exist they decided the type already.
        if (interface.type != NetworkInterfaceType::other || interface.hasDeviceFacts) continue;
        std::string name = interface.name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
        if (name.rfind("bridge", 0) == 0 || name.rfind("thunder", 0) == 0 || name.rfind("en", 0) == 0) return true;
    }
    const auto addresses = NetworkDiagnostics::localIPv4Addresses(interfaces);
    return std::any_of(addresses.begin(), addresses.end(),
                       [](const LocalInterfaceAddress& a) { return NetworkDiagnostics::isWiredKind(a.kind); });
}

} // namespace pravex

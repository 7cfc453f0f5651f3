#pragma once
// Watches the network path and reports whether a wired link (Ethernet, a
// bridge with a wired member, the Thunderbolt Bridge) is available: once when started and after
// every path update, also when the answer did not change.
//
// Threads: create and start on any thread; onUpdate runs on the monitor's
// own queue ("tessaly.network.wiredpath"), so its receiver moves to its own
// thread. Set onUpdate before start() and leave it alone afterwards.
// Create with create(); the owner keeps it for the program's life.

#include <atomic>
#include <functional>
#include <memory>

#include "base/serial_queue.hpp"
#include "net/local_interface.hpp"
#include "net/network_path_monitor.hpp"

namespace pravex {

class WiredPathStatusMonitor {
public:
    static std::shared_ptr<WiredPathStatusMonitor> create(std::unique_ptr<NetworkPathMonitor> monitor,
                                                          std::shared_ptr<NetworkInterfacePlatform> interfaces);
    struct Key {
        explicit Key() = default;
    };
    WiredPathStatusMonitor(Key, std::unique_ptr<NetworkPathMonitor> monitor,
                           std::shared_ptr<NetworkInterfacePlatform> interfaces);
    ~WiredPathStatusMonitor();

    // Starts the path monitor on the queue; a second call does nothing.
    void start();
    bool isStarted() const { return isStarted_; }
    SerialQueue& queue() { return queue_; }

    std::function<void(bool wired)> onUpdate;

    // A satisfied path with a wired interface, or else any Thunderbolt
    // Bridge or Ethernet IPv4 address among the interfaces (a bridge of
    // virtual links, such as docker0 or virbr0, is no wired path).
    static bool detectWiredPath(const NetworkPath& path, NetworkInterfacePlatform& interfaces);

private:
    // The queue is declared first so that it outlives the platform monitor,
    // which is destroyed on it.
    SerialQueue queue_{"tessaly.network.wiredpath"};
    std::unique_ptr<NetworkPathMonitor> monitor_;
    std::shared_ptr<NetworkInterfacePlatform> interfaces_;
    std::atomic<bool> isStarted_{false};
};

} // namespace pravex

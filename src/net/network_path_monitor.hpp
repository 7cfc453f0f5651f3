#pragma once
// What the wired-path monitor needs of the platform: the current network
// path (is anything usable up, and over which interfaces), reported at start
// and after every change. The Linux backend (net/linux/) watches rtnetlink;
// tests use the fake in tests/support/.

#include <functional>
#include <string>
#include <vector>

#include "net/local_interface.hpp"

namespace pravex {

class SerialQueue;

enum class NetworkInterfaceType { wifi, cellular, wiredEthernet, loopback, other };

struct NetworkPathInterface {
    std::string name;
    NetworkInterfaceType type = NetworkInterfaceType::other;
    // The type comes from device facts (see SystemNetworkInterface): the
    // name says nothing more.
    bool hasDeviceFacts = false;
    friend bool operator==(const NetworkPathInterface&, const NetworkPathInterface&) = default;
};

struct NetworkPath {
    // Some interface can carry traffic.
    bool satisfied = false;
    // The usable interfaces, in the system's order.
    std::vector<NetworkPathInterface> availableInterfaces;
    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

class NetworkPathMonitor {
public:
    // Destroy on the queue it was started on (or before it was started).
    virtual ~NetworkPathMonitor() = default;
    // Starts watching, once: handler runs on queue with the current path
    // and again after every change (several changes close together may be
    // reported as one). The queue must outlive the monitor.
    virtual void start(SerialQueue& queue, std::function<void(const NetworkPath&)> handler) = 0;
};

// The path as the interface list shows it now: every non-loopback interface
// that is up with carrier and has an IPv4 or IPv6 address, once each in list
// order, typed by its kind; satisfied when there is one.
NetworkPath currentNetworkPath(NetworkInterfacePlatform& platform);

} // namespace pravex

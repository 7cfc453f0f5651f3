#pragma once
// Advertises a running receiver over DNS-SD until the object is destroyed,
// which withdraws it. The advertisement follows the interfaces: whenever
// they change (a cable plugged in, an address gained or lost) the TXT record
// is made again and, when it differs, published in place of the old one; a
// DNS-SD daemon that restarts gets the current record.
//
// Threads: create and destroy on one thread. The interfaces are watched on
// a queue of the object's own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/network_protocol.hpp"

namespace pravex {
class NetworkInterfacePlatform;
class NetworkPathMonitor;
class SerialQueue;
} // namespace pravex

namespace pravex::avahi {
class AvahiServicePublisher;
}

namespace pravex::receiver {

class ReceiverAdvertiser {
public:
    ReceiverAdvertiser(const std::string& name, const std::string& listenHost, std::uint16_t port,
                       const std::optional<ReceiverDisplayMetrics>& metrics);
    ~ReceiverAdvertiser();
    ReceiverAdvertiser(const ReceiverAdvertiser&) = delete;
    ReceiverAdvertiser& operator=(const ReceiverAdvertiser&) = delete;

private:
    // On queue_: the advertisement from the interfaces as they are now.
    void refresh();

    std::string listenHost_;
    std::optional<ReceiverDisplayMetrics> metrics_;
    std::shared_ptr<NetworkInterfacePlatform> interfaces_;
    std::unique_ptr<avahi::AvahiServicePublisher> publisher_;
    // Declared after the publisher, which the monitor's reports use: the
    // queue is gone, and the monitor with it, before the publisher goes.
    std::unique_ptr<SerialQueue> queue_;
    std::unique_ptr<NetworkPathMonitor> monitor_;
};

} // namespace pravex::receiver

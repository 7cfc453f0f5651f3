/*
 * Publishes the receiver's advertisement and keeps it in step with the network. The constructor
 * builds the first record and its publisher, then starts the path monitor on the queue; each
 * report runs refresh(), which builds the record again and hands it to the same publisher. The
 * publisher must therefore exist before the monitor starts and outlast it.
 */
#include "advertisement/receiver_advertiser.hpp"

#include <net/if.h>

#include "advertisement/receiver_advertisement.hpp"
#include "base/serial_queue.hpp"
#include "discovery/avahi/avahi_service_publisher.hpp"
#include "discovery/discovery_rules.hpp"
#include "net/linux/linux_network_interfaces.hpp"
#include "net/linux/rtnetlink_path_monitor.hpp"

namespace pravex::receiver {

namespace {

std::optional<int> interfaceIndexOf(const ReceiverAdvertisement& advertisement) {
    if (!advertisement.interfaceName) return std::nullopt;
    const unsigned index = if_nametoindex(advertisement.interfaceName->c_str());
    // if_nametoindex() gives 0 for a name it cannot find, which becomes none here, so 0 is not
    // passed on as an index.
    return index ? std::optional<int>(static_cast<int>(index)) : std::nullopt;
}

} // namespace

ReceiverAdvertiser::ReceiverAdvertiser(const std::string& name, const std::string& listenHost, std::uint16_t port,
                                       const std::optional<ReceiverDisplayMetrics>& metrics)
    : listenHost_(listenHost), metrics_(metrics), interfaces_(std::make_shared<net::LinuxNetworkInterfacePlatform>()) {
    auto advertisement = makeReceiverAdvertisement(listenHost_, metrics_, *interfaces_);
    avahi::AvahiServicePublisher::Service service;
    service.name = name;
    service.type = std::string(kReceiverServiceType);
    service.port = port;
    service.txt = std::move(advertisement.txt);
    // Still valid after the move above, which took only the txt member.
    service.interfaceIndex = interfaceIndexOf(advertisement);
    publisher_ = std::make_unique<avahi::AvahiServicePublisher>(std::move(service), "[Receiver] ");

    queue_ = std::make_unique<SerialQueue>("pravex.receiver.advertising");
    monitor_ = std::make_unique<net::RtnetlinkPathMonitor>(interfaces_);
    // The monitor's reports stop with the monitor, which the destructor
    // ends on this queue before the publisher goes.
    queue_->async([this] { monitor_->start(*queue_, [this](const NetworkPath&) { refresh(); }); });
}

ReceiverAdvertiser::~ReceiverAdvertiser() {
    // Member order alone would destroy the monitor on the caller's thread; going through the queue
    // ends it where it was started. The monitor was given a reference to the queue, so the queue
    // goes second.
    queue_->sync([this] { monitor_.reset(); });
    queue_.reset();
}

void ReceiverAdvertiser::refresh() {
    auto advertisement = makeReceiverAdvertisement(listenHost_, metrics_, *interfaces_);
    // The index is looked up again each time, since an interface that was removed and came back
    // can have a new one.
    publisher_->update(std::move(advertisement.txt), interfaceIndexOf(advertisement));
}

} // namespace pravex::receiver

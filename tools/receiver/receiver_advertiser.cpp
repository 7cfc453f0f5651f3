/*
 * Describes the running receiver as a DNS-SD service and hands it to an Avahi publisher, which
 * this object owns for its whole life.
 */
#include "receiver_advertiser.hpp"

#include <net/if.h>

#include "discovery/avahi/avahi_service_publisher.hpp"
#include "discovery/discovery_rules.hpp"
#include "net/linux/linux_network_interfaces.hpp"
#include "receiver_advertisement.hpp"

namespace pravex::receiver {

ReceiverAdvertiser::ReceiverAdvertiser(const std::string& name, const std::string& listenHost, std::uint16_t port,
                                       const std::optional<ReceiverDisplayMetrics>& metrics) {
    net::LinuxNetworkInterfacePlatform interfaces;
    auto advertisement = makeReceiverAdvertisement(listenHost, metrics, interfaces);
    avahi::AvahiServicePublisher::Service service;
    service.name = name;
    service.type = std::string(kReceiverServiceType);
    service.port = port;
    service.txt = std::move(advertisement.txt);
    if (advertisement.interfaceName) {
        // if_nametoindex returns 0 for a name it does not know; the service then keeps its default
        // interface index.
        if (const unsigned index = if_nametoindex(advertisement.interfaceName->c_str()))
            service.interfaceIndex = static_cast<int>(index);
    }
    publisher_ = std::make_unique<avahi::AvahiServicePublisher>(std::move(service), "[Receiver] ");
}

// Defined here because the header only forward-declares the publisher, and unique_ptr needs the
// complete type to delete it.
ReceiverAdvertiser::~ReceiverAdvertiser() = default;

} // namespace pravex::receiver

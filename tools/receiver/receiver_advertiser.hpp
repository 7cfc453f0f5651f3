#pragma once
// Advertises a running receiver over DNS-SD until the returned object is
// destroyed, which withdraws it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/network_protocol.hpp"

namespace pravex::avahi {
class AvahiServicePublisher;
}

namespace pravex::receiver {

class ReceiverAdvertiser {
public:
    ReceiverAdvertiser(const std::string& name, const std::string& listenHost, std::uint16_t port,
                       const std::optional<ReceiverDisplayMetrics>& metrics);
    ~ReceiverAdvertiser();

private:
    std::unique_ptr<avahi::AvahiServicePublisher> publisher_;
};

} // namespace pravex::receiver

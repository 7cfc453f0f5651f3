#include "session/linux/linux_platform_environment.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "base/log.hpp"
#include "media/capture_service.hpp"
#include "media/x11/x11_capture_platform.hpp"
#include "net/asio/asio_network_connection.hpp"
#include "session/linux/backends.hpp"
#include "session/linux/unavailable_services.hpp"
#include "transport/transport_service.hpp"

namespace pravex {

SenderSessionServices LinuxPlatformEnvironment::makeSenderServices(MainQueue& mainQueue) {
    SenderSessionServices services;
    services.transportService =
        std::make_shared<TransportService>(std::make_shared<net::AsioNetworkConnectionFactory>());
    services.cursorDatagramTransportService = std::make_shared<UnconnectedCursorDatagramTransportService>();
    services.captureService = std::make_shared<CaptureService>(std::make_shared<x11::X11CapturePlatform>(displayName_));
    services.encoderService = makeEncoderService();
    services.virtualDisplayService = makeVirtualDisplayService(mainQueue, displayName_);
    services.localHostName = &LinuxPlatformEnvironment::localHostName;
    services.localIPv4Descriptions = &LinuxPlatformEnvironment::localIPv4Descriptions;
    services.chipBrandString = [] { return NetworkProtocol::chipBrandString(); };
    return services;
}

std::optional<std::string> LinuxPlatformEnvironment::localHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

std::vector<std::string> LinuxPlatformEnvironment::localIPv4Descriptions() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text))) continue;
        out.push_back(std::string(it->ifa_name) + ": " + text);
    }
    freeifaddrs(list);
    return out;
}

} // namespace pravex

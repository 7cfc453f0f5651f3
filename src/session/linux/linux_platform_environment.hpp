#pragma once
// The Linux facilities: Asio sockets, X11 capture, monitors, pointer and
// Present ticks, FFmpeg encoding, and this machine's name, interfaces and processor. A facility
// that this machine lacks is reported in one diagnostic line when it is
// first used and fails the way its interface says it fails.

#include <string>

#include "session/platform_environment.hpp"

namespace pravex {

class LinuxPlatformEnvironment final : public PlatformEnvironment {
public:
    // displayName: the X display to use; empty means $DISPLAY.
    explicit LinuxPlatformEnvironment(std::string displayName = {}) : displayName_(std::move(displayName)) {}

    std::shared_ptr<net::NetworkConnectionFactory> makeNetworkConnectionFactory() override;
    std::shared_ptr<CapturePlatform> makeCapturePlatform() override;
    std::shared_ptr<VideoEncoderPlatform> makeVideoEncoderPlatform() override;
    std::unique_ptr<VirtualMonitorPlatform> makeVirtualMonitorPlatform() override;
    std::shared_ptr<CursorPointerPlatform> makeCursorPointerPlatform() override;
    std::shared_ptr<CursorRefreshPlatform> makeCursorRefreshPlatform() override;
    std::shared_ptr<CursorImagePlatform> makeCursorImagePlatform() override;
    std::shared_ptr<NetworkInterfacePlatform> makeNetworkInterfacePlatform() override;
    std::unique_ptr<NetworkPathMonitor> makeNetworkPathMonitor() override;
    std::unique_ptr<DnsServiceBrowser> makeDnsServiceBrowser(MainQueue& mainQueue) override;

    std::string processorBrandString() override;
    std::optional<std::string> localHostName() override;
    std::vector<std::string> localIPv4Descriptions() override;

private:
    std::string displayName_;
};

} // namespace pravex

#pragma once
// The Linux facilities: Asio sockets, FFmpeg encoding, this machine's name,
// interfaces and processor, and the desktop's monitors, capture and pointer
// from the backends of its kind (desktop_backends.hpp). A facility that this
// machine lacks is reported in one diagnostic line when it is first used and
// fails the way its interface says it fails.

#include <memory>
#include <string>

#include "session/linux/desktop_backends.hpp"
#include "session/platform_environment.hpp"

namespace pravex {

class LinuxPlatformEnvironment final : public PlatformEnvironment {
public:
    // desktop: the backends of this session's desktop; never null.
    explicit LinuxPlatformEnvironment(std::unique_ptr<DesktopBackends> desktop) : desktop_(std::move(desktop)) {}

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

    // The desktop's own backends, for what only the desktop can tell.
    DesktopBackends& desktop() { return *desktop_; }

    std::string processorBrandString() override;
    std::optional<std::string> localHostName() override;
    std::vector<std::string> localIPv4Descriptions() override;

private:
    std::unique_ptr<DesktopBackends> desktop_;
};

} // namespace pravex

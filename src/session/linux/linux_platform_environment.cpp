#include "session/linux/linux_platform_environment.hpp"

#include "cursor/x11/x11_cursor_image_platform.hpp"
#include "cursor/x11/x11_pointer_platform.hpp"
#include "cursor/x11/x11_refresh_platform.hpp"
#include "discovery/avahi/avahi_dns_service_browser.hpp"
#include "display/x11/x11_virtual_monitor_platform.hpp"
#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"
#include "media/x11/x11_capture_platform.hpp"
#include "net/asio/asio_network_connection.hpp"
#include "net/linux/linux_network_interfaces.hpp"
#include "net/linux/rtnetlink_path_monitor.hpp"
#include "net/network_diagnostics.hpp"
#include "session/linux/linux_host_information.hpp"

namespace pravex {

std::shared_ptr<net::NetworkConnectionFactory> LinuxPlatformEnvironment::makeNetworkConnectionFactory() {
    return std::make_shared<net::AsioNetworkConnectionFactory>();
}

std::shared_ptr<CapturePlatform> LinuxPlatformEnvironment::makeCapturePlatform() {
    return std::make_shared<x11::X11CapturePlatform>(displayName_);
}

std::shared_ptr<VideoEncoderPlatform> LinuxPlatformEnvironment::makeVideoEncoderPlatform() {
    return std::make_shared<ffmpeg::FfmpegVideoEncoderPlatform>();
}

std::unique_ptr<VirtualMonitorPlatform> LinuxPlatformEnvironment::makeVirtualMonitorPlatform() {
    return makeX11VirtualMonitorPlatform(displayName_);
}

std::shared_ptr<CursorPointerPlatform> LinuxPlatformEnvironment::makeCursorPointerPlatform() {
    return std::make_shared<x11::X11PointerPlatform>(displayName_);
}

std::shared_ptr<CursorRefreshPlatform> LinuxPlatformEnvironment::makeCursorRefreshPlatform() {
    return std::make_shared<x11::X11RefreshPlatform>(displayName_);
}

std::shared_ptr<CursorImagePlatform> LinuxPlatformEnvironment::makeCursorImagePlatform() {
    return std::make_shared<x11::X11CursorImagePlatform>(displayName_);
}

std::shared_ptr<NetworkInterfacePlatform> LinuxPlatformEnvironment::makeNetworkInterfacePlatform() {
    return std::make_shared<net::LinuxNetworkInterfacePlatform>();
}

std::unique_ptr<NetworkPathMonitor> LinuxPlatformEnvironment::makeNetworkPathMonitor() {
    return std::make_unique<net::RtnetlinkPathMonitor>(makeNetworkInterfacePlatform());
}

std::unique_ptr<DnsServiceBrowser> LinuxPlatformEnvironment::makeDnsServiceBrowser(MainQueue& mainQueue) {
    return std::make_unique<avahi::AvahiDnsServiceBrowser>(mainQueue);
}

std::string LinuxPlatformEnvironment::processorBrandString() { return hostinfo::processorBrandString(); }

std::optional<std::string> LinuxPlatformEnvironment::localHostName() { return hostinfo::localHostName(); }

std::vector<std::string> LinuxPlatformEnvironment::localIPv4Descriptions() {
    net::LinuxNetworkInterfacePlatform interfaces;
    return NetworkDiagnostics::localIPv4Descriptions(interfaces);
}

} // namespace pravex

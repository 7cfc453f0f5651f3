/*
 * Implements the environment by splitting its facilities in two. Capture, monitors and the pointer
 * are forwarded to the desktop backends given at construction, while networking, encoding, service
 * discovery and host information are made here in the same way for every desktop. No made object
 * is kept, so each call to a facility made here returns a new one.
 */
#include "session/linux/linux_platform_environment.hpp"

#include "discovery/avahi/avahi_dns_service_browser.hpp"
#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"
#include "net/asio/asio_network_connection.hpp"
#include "net/linux/linux_network_interfaces.hpp"
#include "net/linux/rtnetlink_path_monitor.hpp"
#include "net/network_diagnostics.hpp"
#include "session/linux/linux_host_information.hpp"

namespace pravex {

std::shared_ptr<net::NetworkConnectionFactory> LinuxPlatformEnvironment::makeNetworkConnectionFactory() {
    return std::make_shared<net::AsioNetworkConnectionFactory>();
}

// Like the other forwarding methods, this dereferences desktop_ unchecked and relies on the
// constructor's rule that it is never null.
std::shared_ptr<CapturePlatform> LinuxPlatformEnvironment::makeCapturePlatform() {
    return desktop_->makeCapturePlatform();
}

std::shared_ptr<VideoEncoderPlatform> LinuxPlatformEnvironment::makeVideoEncoderPlatform() {
    return std::make_shared<ffmpeg::FfmpegVideoEncoderPlatform>();
}

std::unique_ptr<VirtualMonitorPlatform> LinuxPlatformEnvironment::makeVirtualMonitorPlatform() {
    return desktop_->makeVirtualMonitorPlatform();
}

std::shared_ptr<CursorPointerPlatform> LinuxPlatformEnvironment::makeCursorPointerPlatform() {
    return desktop_->makeCursorPointerPlatform();
}

std::shared_ptr<CursorRefreshPlatform> LinuxPlatformEnvironment::makeCursorRefreshPlatform() {
    return desktop_->makeCursorRefreshPlatform();
}

std::shared_ptr<CursorImagePlatform> LinuxPlatformEnvironment::makeCursorImagePlatform() {
    return desktop_->makeCursorImagePlatform();
}

std::shared_ptr<NetworkInterfacePlatform> LinuxPlatformEnvironment::makeNetworkInterfacePlatform() {
    return std::make_shared<net::LinuxNetworkInterfacePlatform>();
}

// The monitor gets an interface platform of its own, separate from any that a caller obtained
// through makeNetworkInterfacePlatform().
std::unique_ptr<NetworkPathMonitor> LinuxPlatformEnvironment::makeNetworkPathMonitor() {
    return std::make_unique<net::RtnetlinkPathMonitor>(makeNetworkInterfacePlatform());
}

std::unique_ptr<DnsServiceBrowser> LinuxPlatformEnvironment::makeDnsServiceBrowser(MainQueue& mainQueue) {
    return std::make_unique<avahi::AvahiDnsServiceBrowser>(mainQueue);
}

// The hostinfo qualifier matters here and in localHostName(): unqualified, the name would find the
// member itself and recurse without end.
std::string LinuxPlatformEnvironment::processorBrandString() { return hostinfo::processorBrandString(); }

std::optional<std::string> LinuxPlatformEnvironment::localHostName() { return hostinfo::localHostName(); }

// The interface platform lives only for this call; the result is a list of plain strings that does
// not depend on it.
std::vector<std::string> LinuxPlatformEnvironment::localIPv4Descriptions() {
    net::LinuxNetworkInterfacePlatform interfaces;
    return NetworkDiagnostics::localIPv4Descriptions(interfaces);
}

} // namespace pravex

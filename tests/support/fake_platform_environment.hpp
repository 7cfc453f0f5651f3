/*
 * Factory methods count each call, then hand out either one of the shared fakes held here or,
 * where the interface asks for a unique_ptr, a new fake built over a shared State held here.
 * Either way the test and the services under test meet at the same object. Values such as the
 * processor brand and host name are plain members, read at the time of the call.
 */
#pragma once
// Every platform facility as a fake, for tests that build the real services
// (makeSenderServices) over them. Each make… hands out the fake the test
// keeps here, so the test can look at and steer what the services do.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/fake_virtual_monitor_platform.hpp"
#include "session/platform_environment.hpp"
#include "support/fake_capture_platform.hpp"
#include "support/fake_dns_service_browser.hpp"
#include "support/fake_compression_session.hpp"
#include "support/fake_cursor_platforms.hpp"
#include "support/fake_network_connection.hpp"
#include "support/fake_network_interfaces.hpp"

namespace pravex::testing {

class FakePlatformEnvironment final : public PlatformEnvironment {
public:
    std::shared_ptr<net::NetworkConnectionFactory> makeNetworkConnectionFactory() override {
        ++makeCounts.connections;
        return connections;
    }
    std::shared_ptr<CapturePlatform> makeCapturePlatform() override {
        ++makeCounts.capture;
        return capture;
    }
    std::shared_ptr<VideoEncoderPlatform> makeVideoEncoderPlatform() override {
        ++makeCounts.encoder;
        return encoder;
    }
    // The caller owns what it gets, so the test could not keep the platform itself; it steers
    // through `monitors`, which the environment goes on holding after the platform is destroyed.
    std::unique_ptr<VirtualMonitorPlatform> makeVirtualMonitorPlatform() override {
        ++makeCounts.monitors;
        return std::make_unique<FakeVirtualMonitorPlatform>(monitors);
    }
    std::shared_ptr<CursorPointerPlatform> makeCursorPointerPlatform() override {
        ++makeCounts.pointer;
        return pointer;
    }
    std::shared_ptr<CursorRefreshPlatform> makeCursorRefreshPlatform() override {
        ++makeCounts.refresh;
        return refresh;
    }
    std::shared_ptr<NetworkInterfacePlatform> makeNetworkInterfacePlatform() override {
        ++makeCounts.networkInterfaces;
        return networkInterfaces;
    }
    // Monitors made here share one State, and starting one overwrites the queue and handler in it.
    // After two have started, startCount is 2 and deliver() reaches the second one's handler.
    std::unique_ptr<NetworkPathMonitor> makeNetworkPathMonitor() override {
        ++makeCounts.pathMonitors;
        return std::make_unique<FakeNetworkPathMonitor>(pathMonitor);
    }
    std::unique_ptr<DnsServiceBrowser> makeDnsServiceBrowser(MainQueue&) override {
        ++makeCounts.dnsBrowsers;
        return std::make_unique<FakeDnsServiceBrowser>(dnsBrowser);
    }
    std::string processorBrandString() override { return processorBrand; }
    std::optional<std::string> localHostName() override { return hostName; }
    // Answers from `interfaces`, which is separate from `networkInterfaces`: an address added to
    // one does not show up in the other.
    std::vector<std::string> localIPv4Descriptions() override { return interfaces; }

    std::shared_ptr<FakeNetworkConnectionFactory> connections = std::make_shared<FakeNetworkConnectionFactory>();
    std::shared_ptr<FakeCapturePlatform> capture = std::make_shared<FakeCapturePlatform>();
    std::shared_ptr<FakeVideoEncoderPlatform> encoder = std::make_shared<FakeVideoEncoderPlatform>();
    std::shared_ptr<FakeCursorPointerPlatform> pointer = std::make_shared<FakeCursorPointerPlatform>();
    std::shared_ptr<FakeCursorRefreshPlatform> refresh = std::make_shared<FakeCursorRefreshPlatform>();
    std::shared_ptr<FakeVirtualMonitorPlatform::State> monitors = std::make_shared<FakeVirtualMonitorPlatform::State>();
    // Until the test adds something, its interfaceAddresses() returns nullopt rather than an empty
    // list.
    std::shared_ptr<FakeNetworkInterfacePlatform> networkInterfaces = std::make_shared<FakeNetworkInterfacePlatform>();
    std::shared_ptr<FakeNetworkPathMonitor::State> pathMonitor = std::make_shared<FakeNetworkPathMonitor::State>();
    std::shared_ptr<FakeDnsServiceBrowser::State> dnsBrowser = std::make_shared<FakeDnsServiceBrowser::State>();
    std::string processorBrand = "Test CPU";
    std::optional<std::string> hostName;
    std::vector<std::string> interfaces;

    // Counts calls, not distinct objects: two makeCapturePlatform() calls give capture == 2 and
    // the same fake twice.
    struct {
        int connections = 0, capture = 0, encoder = 0, monitors = 0, pointer = 0, refresh = 0, networkInterfaces = 0,
            pathMonitors = 0, dnsBrowsers = 0;
    } makeCounts;
};

} // namespace pravex::testing

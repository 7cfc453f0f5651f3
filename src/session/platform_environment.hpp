#pragma once
// The one place that makes the platform's facilities, one make… per
// facility. Programs use LinuxPlatformEnvironment (session/linux/); tests use
// FakePlatformEnvironment (tests/support/). makeSenderServices() builds the
// portable services over whatever the environment makes.
//
// Threads: every call is made on the main queue while the program's objects
// are built. The environment must outlive the services built from it (the
// host-information callbacks call back into it).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.hpp"
#include "base/task_queue.hpp"
#include "cursor/cursor_image_platform.hpp"
#include "cursor/cursor_pointer_platform.hpp"
#include "cursor/cursor_refresh_platform.hpp"
#include "discovery/dns_service_browser.hpp"
#include "discovery/receiver_discovery_service.hpp"
#include "display/virtual_monitor_platform.hpp"
#include "media/capture_platform.hpp"
#include "media/video_encoder_platform.hpp"
#include "net/local_interface.hpp"
#include "net/network_connection.hpp"
#include "net/network_path_monitor.hpp"
#include "session/sender_session_coordinator.hpp"

namespace pravex {

class PlatformEnvironment {
public:
    virtual ~PlatformEnvironment() = default;

    // TCP and UDP connections to the receiver. Never null.
    virtual std::shared_ptr<net::NetworkConnectionFactory> makeNetworkConnectionFactory() = 0;
    // Screen capture; null when this machine has none (capture then falls
    // back to its synthetic source, as it does when a start fails).
    virtual std::shared_ptr<CapturePlatform> makeCapturePlatform() = 0;
    // Video compression sessions. Never null.
    virtual std::shared_ptr<VideoEncoderPlatform> makeVideoEncoderPlatform() = 0;
    // Virtual monitors. Never null; a machine without them fails open().
    virtual std::unique_ptr<VirtualMonitorPlatform> makeVirtualMonitorPlatform() = 0;
    // The pointer's position, buttons and input wake-ups. Never null; a
    // machine without them reads the pointer at (0, 0) and never wakes.
    virtual std::shared_ptr<CursorPointerPlatform> makeCursorPointerPlatform() = 0;
    // Display links for the cursor refresh driver. Never null; a machine
    // without them binds none (the driver then runs on its timer).
    virtual std::shared_ptr<CursorRefreshPlatform> makeCursorRefreshPlatform() = 0;
    // The pointer's picture; null where the machine cannot read it (the
    // receiver then gets positions without a picture).
    virtual std::shared_ptr<CursorImagePlatform> makeCursorImagePlatform() { return nullptr; }
    // This machine's interface list and what each interface is. Never null.
    virtual std::shared_ptr<NetworkInterfacePlatform> makeNetworkInterfacePlatform() = 0;
    // Watches the network path. Never null.
    virtual std::unique_ptr<NetworkPathMonitor> makeNetworkPathMonitor() = 0;
    // DNS-SD browsing and resolution, delivering on mainQueue. Never null;
    // a machine without DNS-SD fails the search.
    virtual std::unique_ptr<DnsServiceBrowser> makeDnsServiceBrowser(MainQueue& mainQueue) = 0;

    // The processor's brand string, such as "Apple M2 Pro"; empty when unknown.
    virtual std::string processorBrandString() = 0;
    // This machine's name as shown to the receiver; none when unknown.
    virtual std::optional<std::string> localHostName() = 0;
    // One line per local IPv4 address, best link first, for the statistics.
    virtual std::vector<std::string> localIPv4Descriptions() = 0;
};

// The coordinator's services: the portable services over the environment's
// facilities, each made once. timerQueue: where the services' timers run (the
// synthetic capture source, the display bridge's delayed releases and
// termination check); null: each service's own queues. Tests pass the manual
// main queue; it must outlive the services.
SenderSessionServices makeSenderServices(PlatformEnvironment& environment, TaskQueue* timerQueue = nullptr);

// The program-wide objects, created on first use and kept until the process
// ends. configure() must be called once, before the first use, on the main
// queue.
namespace SenderRuntime {
void configure(MainQueue& mainQueue, PlatformEnvironment& environment);
std::shared_ptr<SenderSessionCoordinator> coordinator();
std::shared_ptr<ReceiverDiscoveryService> discoveryService();
} // namespace SenderRuntime

} // namespace pravex

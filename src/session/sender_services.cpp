#include "display/platform_virtual_display_bridge.hpp"
#include "display/virtual_display_service.hpp"
#include "media/capture_service.hpp"
#include "media/encoder_service.hpp"
#include "net/wired_path_status_monitor.hpp"
#include "session/platform_environment.hpp"
#include "session/unconnected_cursor_datagram_transport.hpp"
#include "transport/transport_service.hpp"

namespace pravex {

SenderSessionServices makeSenderServices(PlatformEnvironment& environment, TaskQueue* timerQueue) {
    SenderSessionServices services;
    services.transportService = std::make_shared<TransportService>(environment.makeNetworkConnectionFactory());
    services.cursorDatagramTransportService = std::make_shared<UnconnectedCursorDatagramTransportService>();
    services.captureService = std::make_shared<CaptureService>(
        environment.makeCapturePlatform(), timerQueue ? timerQueue->clock() : SystemClock::shared(), timerQueue);
    services.encoderService = EncoderService::create(environment.makeVideoEncoderPlatform());
    services.virtualDisplayService = std::make_shared<VirtualDisplayService>(
        PlatformVirtualDisplayBridge::create(environment.makeVirtualMonitorPlatform(), {.timerQueue = timerQueue}));
    services.wiredPathStatusMonitor = WiredPathStatusMonitor::create(environment.makeNetworkPathMonitor(),
                                                                     environment.makeNetworkInterfacePlatform());
    PlatformEnvironment* env = &environment;
    services.localHostName = [env] { return env->localHostName(); };
    services.localIPv4Descriptions = [env] { return env->localIPv4Descriptions(); };
    services.chipBrandString = [env] { return env->processorBrandString(); };
    return services;
}

} // namespace pravex

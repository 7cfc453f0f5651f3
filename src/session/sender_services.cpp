/*
 * Builds the set of services a coordinator runs on, taking the platform-specific pieces from the
 * environment. Services that must cooperate get the same object: both transports share one
 * connection factory, and capture and encoder share one set of frame slots. The cursor sampler is
 * built after the transports and the pointer platform, because it takes all three.
 */
#include "cursor/sender_cursor_motion_sampler.hpp"
#include "display/platform_virtual_display_bridge.hpp"
#include "display/virtual_display_service.hpp"
#include "media/capture_service.hpp"
#include "media/encoder_service.hpp"
#include "net/wired_path_status_monitor.hpp"
#include "session/platform_environment.hpp"
#include "transport/cursor_datagram_transport_service.hpp"
#include "transport/transport_service.hpp"

namespace pravex {

// timerQueue may be null. Capture then uses the shared system clock, and the null pointer is
// passed on to capture and to the display bridge.
SenderSessionServices makeSenderServices(PlatformEnvironment& environment, TaskQueue* timerQueue) {
    SenderSessionServices services;
    std::shared_ptr<net::NetworkConnectionFactory> connections = environment.makeNetworkConnectionFactory();
    services.transportService = std::make_shared<TransportService>(connections);
    services.cursorDatagramTransportService = std::make_shared<CursorDatagramTransportService>(connections);
    // Capture reads the screen only when the encoder can take the picture.
    auto frameSlots = FrameSlots::create();
    auto captureService = std::make_shared<CaptureService>(
        environment.makeCapturePlatform(), timerQueue ? timerQueue->clock() : SystemClock::shared(), timerQueue);
    // Both sides must hold the same slots. With separate ones, capture could not tell when the
    // encoder has room.
    captureService->setFrameSlots(frameSlots);
    auto encoderService = EncoderService::create(environment.makeVideoEncoderPlatform());
    encoderService->setFrameSlots(frameSlots);
    // Moved only after the slots are set, since the local pointer is empty from here on.
    services.captureService = std::move(captureService);
    services.encoderService = std::move(encoderService);
    services.virtualDisplayService = std::make_shared<VirtualDisplayService>(
        PlatformVirtualDisplayBridge::create(environment.makeVirtualMonitorPlatform(), {.timerQueue = timerQueue}));
    services.wiredPathStatusMonitor = WiredPathStatusMonitor::create(environment.makeNetworkPathMonitor(),
                                                                     environment.makeNetworkInterfacePlatform());
    services.cursorPointerPlatform = environment.makeCursorPointerPlatform();
    services.cursorMotionSampler = SenderCursorMotionSampler::create(
        services.transportService, services.cursorDatagramTransportService, services.cursorPointerPlatform);
    services.cursorRefreshPlatform = environment.makeCursorRefreshPlatform();
    services.cursorImagePlatform = environment.makeCursorImagePlatform();
    // The three functions below keep this raw pointer, so the environment must outlive the
    // returned services and every copy of these functions.
    PlatformEnvironment* env = &environment;
    services.localHostName = [env] { return env->localHostName(); };
    services.localIPv4Descriptions = [env] { return env->localIPv4Descriptions(); };
    services.chipBrandString = [env] { return env->processorBrandString(); };
    return services;
}

} // namespace pravex

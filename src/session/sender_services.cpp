#include "display/platform_virtual_display_bridge.hpp"
#include "display/virtual_display_service.hpp"
#include "media/capture_service.hpp"
#include "media/encoder_service.hpp"
#include "session/platform_environment.hpp"
#include "session/unconnected_cursor_datagram_transport.hpp"
#include "transport/transport_service.hpp"

namespace pravex {

SenderSessionServices makeSenderServices(PlatformEnvironment& environment) {
    SenderSessionServices services;
    services.transportService = std::make_shared<TransportService>(environment.makeNetworkConnectionFactory());
    services.cursorDatagramTransportService = std::make_shared<UnconnectedCursorDatagramTransportService>();
    // Capture reads the screen only when the encoder can take the picture.
    auto frameSlots = FrameSlots::create();
    auto captureService = std::make_shared<CaptureService>(environment.makeCapturePlatform());
    captureService->setFrameSlots(frameSlots);
    auto encoderService = EncoderService::create(environment.makeVideoEncoderPlatform());
    encoderService->setFrameSlots(frameSlots);
    services.captureService = std::move(captureService);
    services.encoderService = std::move(encoderService);
    services.virtualDisplayService = std::make_shared<VirtualDisplayService>(
        PlatformVirtualDisplayBridge::create(environment.makeVirtualMonitorPlatform(), {}));
    PlatformEnvironment* env = &environment;
    services.localHostName = [env] { return env->localHostName(); };
    services.localIPv4Descriptions = [env] { return env->localIPv4Descriptions(); };
    services.chipBrandString = [env] { return env->processorBrandString(); };
    return services;
}

} // namespace pravex

#pragma once
// The services a sender session is built from.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cursor/cursor_appearance.hpp"
#include "cursor/cursor_pointer_platform.hpp"
#include "cursor/cursor_refresh_platform.hpp"
#include "cursor/sender_cursor_motion_sampler.hpp"
#include "display/virtual_display_service_interface.hpp"
#include "media/capture_service_interface.hpp"
#include "media/encoder_service_interface.hpp"
#include "net/wired_path_status_monitor.hpp"
#include "transport/transport_service_interface.hpp"

namespace pravex {

// Everything the coordinator is built from; every member is required
// (construction throws std::invalid_argument naming a missing one).
// makeSenderServices() (session/platform_environment.hpp) builds them.
struct SenderSessionServices {
    std::shared_ptr<CaptureServiceInterface> captureService;
    std::shared_ptr<EncoderServiceInterface> encoderService;
    std::shared_ptr<TransportServiceInterface> transportService;
    std::shared_ptr<CursorDatagramTransportServiceInterface> cursorDatagramTransportService;
    std::shared_ptr<VirtualDisplayServiceInterface> virtualDisplayService;
    // The pointer: its input wake-ups for cursor tracking (the sampler reads
    // it too), the sampler over it and the two transports, and the display
    // link behind the refresh driver, which the coordinator makes itself.
    std::shared_ptr<CursorPointerPlatform> cursorPointerPlatform;
    std::shared_ptr<SenderCursorMotionSampler> cursorMotionSampler;
    std::shared_ptr<CursorRefreshPlatform> cursorRefreshPlatform;
    // The pointer's picture for the side overlay; the one optional member:
    // without it the receiver gets positions only.
    std::shared_ptr<CursorImagePlatform> cursorImagePlatform;
    // Started by the coordinator at construction; its reports set wiredPathAvailable.
    std::shared_ptr<WiredPathStatusMonitor> wiredPathStatusMonitor;
    // This machine's name as shown to the receiver; none when unknown.
    std::function<std::optional<std::string>()> localHostName;
    // One line per local IPv4 interface, for the statistics.
    std::function<std::vector<std::string>()> localIPv4Descriptions;
    // The processor brand that decides the hardware tier.
    std::function<std::string()> chipBrandString;
};

} // namespace pravex

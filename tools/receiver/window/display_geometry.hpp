#pragma once
// Pure helpers of the receiver's window: where the picture goes, and which
// display metrics a monitor stands for.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/network_protocol.hpp"

namespace pravex::receiver {

struct PixelRect {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The picture at its native size, centred, when it fits the area; otherwise
// scaled down, aspect kept, to the largest size that fits, centred.
PixelRect fitPicture(std::int64_t pictureWidth, std::int64_t pictureHeight, std::int64_t areaWidth,
                     std::int64_t areaHeight);

// A pointer picture as the sender describes it: its size and hotspot in
// points (logical pixels of the sender's display).
struct PointerGeometry {
    double width = 0, height = 0;
    double hotspotX = 0, hotspotY = 0;
};

// Where a pointer picture goes on screen. The position is normalized over
// the streamed picture (x from the left edge, y from the lower edge, both
// in [0, 1]); the hotspot lands on that point of the shown picture, and the
// size in points grows by the stream's scale (pixels per point) and by how
// much the shown picture is scaled from the stream's own pixels.
PixelRect placePointer(const PixelRect& shown, std::int64_t streamWidth, double normalizedX, double normalizedY,
                       const PointerGeometry& pointer, double pixelsPerPoint);

// Xft.dpi from the X resource database text (the RESOURCE_MANAGER
// property); none when absent or not a positive number.
std::optional<double> xftDpiFromResources(std::string_view resources);

// The desktop's scale: dpi / 96 rounded to 1 or 2 (1 without a dpi).
double scaleFromDpi(std::optional<double> dpi);

// A monitor of this many pixels at this backing scale: the logical size is
// the pixel size divided by the scale, so that a sender that sends logical
// size × scale fills the monitor's pixels.
ReceiverDisplayMetrics metricsForMonitor(std::int64_t pixelWidth, std::int64_t pixelHeight, double scale,
                                         std::optional<double> refreshRateHz);

} // namespace pravex::receiver

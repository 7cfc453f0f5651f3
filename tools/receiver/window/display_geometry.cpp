/*
 * Works out where the picture and the pointer go in the window, and which scale and metrics a
 * monitor has. The functions keep no state. The rectangle from fitPicture is what placePointer
 * takes as shown, and the scale from scaleFromDpi suits metricsForMonitor.
 */
#include "window/display_geometry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace pravex::receiver {

// Centres the picture and shrinks it to fit, but never enlarges it. For 1920 x 1080 in 1280 x 800,
// 1920 * 800 exceeds 1080 * 1280, so the width becomes 1280, the height 720 and the top left
// corner (0, 40).
PixelRect fitPicture(std::int64_t pictureWidth, std::int64_t pictureHeight, std::int64_t areaWidth,
                     std::int64_t areaHeight) {
    if (pictureWidth <= 0 || pictureHeight <= 0 || areaWidth <= 0 || areaHeight <= 0) return {};
    std::int64_t width = pictureWidth;
    std::int64_t height = pictureHeight;
    if (width > areaWidth || height > areaHeight) {
        // Compare the aspect ratios in integers to avoid rounding flips.
        if (pictureWidth * areaHeight >= pictureHeight * areaWidth) {
            width = areaWidth;
            // Adding half the divisor rounds to the nearest pixel, and the minimum of 1 keeps a
            // very flat picture from vanishing.
            height = std::max<std::int64_t>(1, (pictureHeight * areaWidth + pictureWidth / 2) / pictureWidth);
        } else {
            height = areaHeight;
            width = std::max<std::int64_t>(1, (pictureWidth * areaHeight + pictureHeight / 2) / pictureHeight);
        }
    }
    return PixelRect{(areaWidth - width) / 2, (areaHeight - height) / 2, width, height};
}

PixelRect placePointer(const PixelRect& shown, std::int64_t streamWidth, double normalizedX, double normalizedY,
                       const PointerGeometry& pointer, double pixelsPerPoint) {
    if (shown.width <= 0 || shown.height <= 0 || streamWidth <= 0) return {};
    const double x = std::clamp(normalizedX, 0.0, 1.0), y = std::clamp(normalizedY, 0.0, 1.0);
    // Shrinks the pointer along with the picture: at 2 pixels per point, a 1920 wide stream shown
    // 960 wide gives 1 window pixel per point.
    const double pixels = pixelsPerPoint * static_cast<double>(shown.width) / static_cast<double>(streamWidth);
    const double tipX = static_cast<double>(shown.x) + x * static_cast<double>(shown.width);
    // normalizedY grows upwards while window rows grow downwards, so 0 lands on the bottom edge of
    // the picture.
    const double tipY = static_cast<double>(shown.y) + (1.0 - y) * static_cast<double>(shown.height);
    auto round = [](double value) { return static_cast<std::int64_t>(std::lround(value)); };
    // The hot spot, not the corner, must land on the tip, so its scaled offset is subtracted.
    return PixelRect{round(tipX - pointer.hotspotX * pixels), round(tipY - pointer.hotspotY * pixels),
                     std::max<std::int64_t>(1, round(pointer.width * pixels)),
                     std::max<std::int64_t>(1, round(pointer.height * pixels))};
}

// The first line that starts with the key decides: if its value is bad, later lines are not tried.
std::optional<double> xftDpiFromResources(std::string_view resources) {
    constexpr std::string_view kKey = "Xft.dpi:";
    while (!resources.empty()) {
        auto end = resources.find('\n');
        auto line = resources.substr(0, end);
        resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
        if (!line.starts_with(kKey)) continue;
        auto value = line.substr(kKey.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.remove_suffix(1);
        double dpi = 0;
        auto [next, ec] = std::from_chars(value.data(), value.data() + value.size(), dpi);
        // The number must fill the whole trimmed value, so "96x" gives none.
        if (ec != std::errc() || next != value.data() + value.size() || !std::isfinite(dpi) || dpi <= 0) {
            return std::nullopt;
        }
        return dpi;
    }
    return std::nullopt;
}

double scaleFromDpi(std::optional<double> dpi) {
    if (!dpi) return 1.0;
    // The switch to 2 comes at 144 dpi: 120 / 96 = 1.25 gives 1, and 144 / 96 = 1.5 gives 2.
    return *dpi / 96.0 >= 1.5 ? 2.0 : 1.0;
}

ReceiverDisplayMetrics metricsForMonitor(std::int64_t pixelWidth, std::int64_t pixelHeight, double scale,
                                         std::optional<double> refreshRateHz) {
    ReceiverDisplayMetrics metrics;
    metrics.pixelWidth = pixelWidth;
    metrics.pixelHeight = pixelHeight;
    // Divides by scale, which must not be zero: 3840 pixels at scale 2 are 1920 logical units.
    metrics.logicalWidth = std::llround(static_cast<double>(pixelWidth) / scale);
    metrics.logicalHeight = std::llround(static_cast<double>(pixelHeight) / scale);
    metrics.backingScaleFactor = scale;
    // A missing, zero or negative rate leaves the field at its default.
    if (refreshRateHz && *refreshRateHz > 0) metrics.refreshRateHz = refreshRateHz;
    return metrics;
}

} // namespace pravex::receiver

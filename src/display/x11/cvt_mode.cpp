/*
 * Computes a complete display timing from a size and a refresh rate. The line is laid out first,
 * then the number of blank lines is estimated from the time a frame leaves, and the pixel clock
 * follows from both totals. The results are narrowed to 32 bits only after the limits have been
 * checked. CvtModeTiming can then give back the actual rate and the modeline text.
 */
#include "display/x11/cvt_mode.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace pravex {

namespace {

constexpr std::uint32_t cellGranularity = 8;
constexpr std::uint32_t horizontalBlank = 160;
constexpr std::uint32_t horizontalSync = 32;
constexpr std::uint32_t horizontalBackPorch = 80;
constexpr double minVerticalBlankMicroseconds = 460.0;
constexpr std::uint32_t verticalFrontPorch = 3;
constexpr std::uint32_t minVerticalBackPorch = 6;
constexpr double clockStepHz = 10'000.0;

// The vertical sync width tells a sink the aspect ratio; 10 lines means
// "none of the standard ones".
std::uint32_t verticalSyncLines(std::uint64_t width, std::uint64_t height) {
    // The ratio must match exactly: 1920x1080 gets 5 lines, while 1366x768 is slightly off 16:9
    // and gets 10.
    if (width * 3 == height * 4) return 4;
    if (width * 9 == height * 16) return 5;
    if (width * 10 == height * 16) return 6;
    if (width * 4 == height * 5 || width * 9 == height * 15) return 7;
    return 10;
}

} // namespace

std::optional<CvtModeTiming> cvtReducedBlankingMode(std::uint32_t width, std::uint32_t height, double refreshRate) {
    if (width == 0 || height == 0 || !std::isfinite(refreshRate) || refreshRate <= 0) return std::nullopt;
    const double framePeriodMicroseconds = 1'000'000.0 / refreshRate;
    // From about 2174 Hz up the blank alone fills the frame, and the line period below would be
    // zero or negative.
    if (framePeriodMicroseconds <= minVerticalBlankMicroseconds) return std::nullopt;

    CvtModeTiming mode;
    mode.width = width;
    mode.height = height;

    // A width of 1366 takes 171 cells, or 1368 pixels, so htotal is 1528 and sync starts at 1416,
    // 50 pixels after the picture.
    const std::uint64_t cells = (std::uint64_t{width} + cellGranularity - 1) / cellGranularity;
    const std::uint64_t htotal = cells * cellGranularity + horizontalBlank;
    const std::uint64_t hsyncEnd = htotal - horizontalBackPorch;
    const std::uint64_t hsyncStart = hsyncEnd - horizontalSync;

    const double linePeriodEstimate = (framePeriodMicroseconds - minVerticalBlankMicroseconds) / height;
    const auto vsync = verticalSyncLines(width, height);
    std::uint64_t verticalBlank =
        static_cast<std::uint64_t>(std::ceil(minVerticalBlankMicroseconds / linePeriodEstimate)) + 1;
    // Short pictures need this floor: 320x200 at 60 Hz computes 7 blank lines, but porches and
    // sync take 3 + 6 + 6 = 15.
    verticalBlank = std::max<std::uint64_t>(verticalBlank, verticalFrontPorch + vsync + minVerticalBackPorch);
    const std::uint64_t vtotal = std::uint64_t{height} + verticalBlank;

    constexpr std::uint64_t maxTotal = std::numeric_limits<std::uint16_t>::max();
    if (htotal > maxTotal || vtotal > maxTotal) return std::nullopt;

    // A small allowance, so that a product that is a whole number of steps
    // in exact arithmetic is not pushed a step up by rounding error.
    const double steps =
        std::ceil(static_cast<double>(htotal) * static_cast<double>(vtotal) * refreshRate / clockStepHz - 1e-6);
    // For 3024x1964 at 60 Hz, 3184 × 2021 × 60 is 386,091,840 Hz, or 38,609.18 steps; rounded up
    // to 38,610 that makes 386.10 MHz.
    const double clock = steps * clockStepHz;
    if (clock > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

    mode.dotClockHz = static_cast<std::uint32_t>(clock);
    mode.htotal = static_cast<std::uint32_t>(htotal);
    mode.hsyncStart = static_cast<std::uint32_t>(hsyncStart);
    mode.hsyncEnd = static_cast<std::uint32_t>(hsyncEnd);
    mode.vsyncStart = height + verticalFrontPorch;
    mode.vsyncEnd = mode.vsyncStart + vsync;
    mode.vtotal = static_cast<std::uint32_t>(vtotal);
    return mode;
}

double CvtModeTiming::refreshRate() const {
    // A default-made timing has zero totals and reports 0 instead of dividing by them.
    if (htotal == 0 || vtotal == 0) return 0;
    return static_cast<double>(dotClockHz) / (static_cast<double>(htotal) * vtotal);
}

std::string CvtModeTiming::modeline() const {
    return fmt::format("{:.2f} {} {} {} {} {} {} {} {} {}hsync {}vsync", dotClockHz / 1e6, width, hsyncStart, hsyncEnd,
                       htotal, height, vsyncStart, vsyncEnd, vtotal, hsyncPositive ? '+' : '-',
                       vsyncPositive ? '+' : '-');
}

} // namespace pravex

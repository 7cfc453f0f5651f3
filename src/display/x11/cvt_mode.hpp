#pragma once
// Display timings with CVT reduced blanking (the VESA Coordinated Video
// Timings' fixed horizontal blank and 460 us minimum vertical blank), for
// the modes we give a virtual output. Pure arithmetic, any thread.
//
// Two departures from the textbook formula, both so that the mode is what
// the display asked for:
// - the active size is kept exactly (1366 stays 1366 instead of becoming the
//   8-pixel cell below); the horizontal front porch takes up the remainder so
//   that sync and total stay on 8-pixel cells;
// - blanking is rounded up, never down: the vertical blank is the minimum
//   blank in whole lines rounded up plus one, and the pixel clock is rounded
//   up to 10 kHz, so the refresh rate is never below the one requested.

#include <cstdint>
#include <optional>
#include <string>

namespace pravex {

struct CvtModeTiming {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t dotClockHz = 0;
    std::uint32_t hsyncStart = 0;
    std::uint32_t hsyncEnd = 0;
    std::uint32_t htotal = 0;
    std::uint32_t vsyncStart = 0;
    std::uint32_t vsyncEnd = 0;
    std::uint32_t vtotal = 0;
    // Reduced blanking always signals +hsync -vsync.
    bool hsyncPositive = true;
    bool vsyncPositive = false;

    double refreshRate() const;
    // As a modeline reads: "386.10 3024 3072 3104 3184 1964 1967 1977 2021 +hsync -vsync".
    std::string modeline() const;

    friend bool operator==(const CvtModeTiming&, const CvtModeTiming&) = default;
};

// None when no such mode can exist: an empty size, a rate that is not
// positive or leaves no time for the picture, or timings beyond what the X
// protocol carries (16-bit totals, a 32-bit clock in hertz).
std::optional<CvtModeTiming> cvtReducedBlankingMode(std::uint32_t width, std::uint32_t height, double refreshRate);

} // namespace pravex

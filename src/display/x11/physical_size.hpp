#pragma once
// The physical size a virtual monitor reports: 96 pixels an inch at scale
// 1 (the density toolkits assume when they know nothing else), so that
// pixels are square at every size, and twice that at 2x, so that a HiDPI
// display reports twice the density. mm = pixels / scale * 25.4 / 96.

#include <cmath>
#include <cstdint>

namespace pravex {

inline constexpr double baseDotsPerInch = 96.0;

inline std::uint32_t physicalMillimeters(std::uint32_t pixels, double scale) {
    if (!(scale > 0)) scale = 1.0;
    return static_cast<std::uint32_t>(std::lround(pixels / scale * 25.4 / baseDotsPerInch));
}

} // namespace pravex

#pragma once
// The pixel sizes every virtual display offers as modes, and from which the
// resolution presets are made. Order matters: modes are listed in it.

#include <array>
#include <cstdint>

namespace pravex {

struct DisplayPixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const DisplayPixelSize&, const DisplayPixelSize&) = default;
};

inline constexpr std::array<DisplayPixelSize, 48> builtInDisplaySizes{{
    {7680, 4320}, {6016, 3384}, {5120, 2880}, {5120, 3200}, {5120, 2160}, {4480, 2520}, {4096, 2560}, {4096, 2304},
    {3840, 2560}, {3840, 2400}, {3840, 2160}, {3840, 1600}, {3456, 2234}, {3440, 1440}, {3200, 2048}, {3200, 1800},
    {3072, 1920}, {3072, 1800}, {3024, 1964}, {3008, 1692}, {2940, 1912}, {2880, 1864}, {2880, 1800}, {2880, 1620},
    {2560, 1664}, {2560, 1600}, {2560, 1440}, {2560, 1200}, {2560, 1080}, {2304, 1440}, {2304, 1296}, {2234, 1488},
    {2048, 1536}, {2048, 1280}, {2048, 1152}, {1920, 1200}, {1920, 1080}, {1728, 1117}, {1680, 1050}, {1680, 945},
    {1600, 1024}, {1600, 900},  {1512, 982},  {1470, 956},  {1440, 900},  {1366, 768},  {1280, 800},  {1280, 720},
}};

} // namespace pravex

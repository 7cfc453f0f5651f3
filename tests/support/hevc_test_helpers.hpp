#pragma once
// Looking inside encoded HEVC access units, and at the pictures they
// decode to, in tests.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>
#include <vector>

#include "base/bytes.hpp"
#include "media/ffmpeg/hevc_nal_units.hpp"

namespace pravex::testing {

// The NAL unit types of a length-prefixed access unit; {-1} when it does not split.
inline std::vector<int> nalTypes(const Bytes& payload) {
    std::vector<int> types;
    auto units = hevc::splitLengthPrefixed(payload.span());
    if (!units) return {-1};
    for (auto unit : *units)
        types.push_back(hevc::nalUnitType(unit));
    return types;
}

inline bool containsIdr(const std::vector<int>& types) {
    return std::any_of(types.begin(), types.end(),
                       [](int t) { return t == hevc::kNalTypeIdrWithLeading || t == hevc::kNalTypeIdrNoLeading; });
}

// Peak signal-to-noise ratio in dB over the colour channels; with step 4 the
// fourth byte of each pixel (alpha, or padding) is left out. 99 for equal data.
inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int step) {
    EXPECT_EQ(a.size(), b.size());
    double squared = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (step == 4 && i % 4 == 3) continue;
        const double d = double(a[i]) - double(b[i]);
        squared += d * d;
        ++count;
    }
    if (count == 0) return 0;
    if (squared == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (squared / double(count)));
}

} // namespace pravex::testing

#pragma once
// Looking inside encoded HEVC access units in tests.

#include <algorithm>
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

} // namespace pravex::testing

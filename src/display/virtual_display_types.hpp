#pragma once
// A mode of the virtual display as the system reports it, and the fixed
// resolution presets the user can choose instead of following the receiver.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pravex {

struct VirtualDisplayMode {
    std::int64_t logicalWidth = 0;
    std::int64_t logicalHeight = 0;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    double scale = 1.0;
    double refreshRateHz = 60.0;

    // "1920x1080-3840x2160-2.00-60.00"
    std::string id() const;
    // "1920×1080 logical · 3840×2160 pixels · 2× Retina" or "1920×1080 pixels · non-HiDPI"
    std::string label() const;
    // "1920×1080 @ 2x (3840×2160 pixels)" or "1920×1080 non-HiDPI"
    std::string shortDescription() const;

    friend bool operator==(const VirtualDisplayMode&, const VirtualDisplayMode&) = default;
};

struct VirtualDisplayPreset {
    enum class ScaleMode { nonHiDPI, retina2x };

    std::int64_t pixelWidth = 3840;
    std::int64_t pixelHeight = 2160;
    ScaleMode scaleMode = ScaleMode::nonHiDPI;

    std::string id() const; // "3840x2160-nonHiDPI"
    std::int64_t logicalWidth() const;
    std::int64_t logicalHeight() const;
    std::string label() const;

    static const std::vector<VirtualDisplayPreset>& standardPresets();
    static const std::vector<VirtualDisplayPreset>& advancedPresets();
    static const std::vector<VirtualDisplayPreset>& allPresets();
    static VirtualDisplayPreset defaultPreset() { return {}; }
    static std::optional<VirtualDisplayPreset> preset(std::string_view forID);

    friend bool operator==(const VirtualDisplayPreset&, const VirtualDisplayPreset&) = default;
};

std::string_view toString(VirtualDisplayPreset::ScaleMode mode);

} // namespace pravex

// Hashes over the same fields as equality, so that modes and presets can key
// sets and maps.
template <> struct std::hash<pravex::VirtualDisplayMode> {
    std::size_t operator()(const pravex::VirtualDisplayMode& mode) const noexcept;
};
template <> struct std::hash<pravex::VirtualDisplayPreset> {
    std::size_t operator()(const pravex::VirtualDisplayPreset& preset) const noexcept;
};

/*
 * Turns display modes and presets into identifiers and readable text, builds the preset catalogue
 * and looks presets up by identifier. The catalogue is made in layers: standardPresets() and
 * advancedPresets() each sort their own list, allPresets() joins them without repeats, and
 * preset() searches the result. Each list is built on first use and then shared by reference. The
 * hashes at the end feed the fields one by one into a common mixing step.
 */
#include "display/virtual_display_types.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <tuple>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "display/virtual_display_sizes.hpp"

namespace pravex {

namespace {

constexpr std::string_view times = "\u00d7";
constexpr std::string_view dot = "\u00b7";

// Modes from 1.5 up are described as Retina, with the scale printed as a whole number: 1.5 reads
// as 2×, while 1.25 reads as non-HiDPI.
bool isHiDPIScale(double scale) { return scale >= 1.5; }

// Larger pictures first, so that lists read from the biggest screen down.
bool catalogueOrder(const VirtualDisplayPreset& a, const VirtualDisplayPreset& b) {
    const auto areaA = a.pixelWidth * a.pixelHeight;
    const auto areaB = b.pixelWidth * b.pixelHeight;
    // 4480x2520 (11,289,600 pixels) comes before 5120x2160 (11,059,200), though it is narrower.
    if (areaA != areaB) return areaA > areaB;
    if (a.pixelWidth != b.pixelWidth) return a.pixelWidth > b.pixelWidth;
    if (a.pixelHeight != b.pixelHeight) return a.pixelHeight > b.pixelHeight;
    if (a.scaleMode != b.scaleMode) return a.scaleMode == VirtualDisplayPreset::ScaleMode::nonHiDPI;
    return a.label() < b.label();
}

std::vector<VirtualDisplayPreset> sortedCatalogue(std::vector<VirtualDisplayPreset> presets) {
    std::stable_sort(presets.begin(), presets.end(), catalogueOrder);
    return presets;
}

// A whole decimal number as an older stored identifier may hold it.
std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
    // std::from_chars takes no plus sign, so one is dropped first: "+3840" gives 3840.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Leftover text is refused as well as overflow, so "2160-old" is no number.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Shifting the seed makes the order of the values count, so 1920x1080 and 1080x1920 generally hash
// apart.
void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace

// Scale and rate are rounded to two decimals, so two modes that compare unequal can share an ID:
// 59.941 and 59.942 both give 59.94.
std::string VirtualDisplayMode::id() const {
    return fmt::sprintf("%lldx%lld-%lldx%lld-%.2f-%.2f", static_cast<long long>(logicalWidth),
                        static_cast<long long>(logicalHeight), static_cast<long long>(pixelWidth),
                        static_cast<long long>(pixelHeight), scale, refreshRateHz);
}

std::string VirtualDisplayMode::label() const {
    if (isHiDPIScale(scale)) {
        return fmt::format("{}{}{} logical {} {}{}{} pixels {} {}{} Retina", logicalWidth, times, logicalHeight, dot,
                           pixelWidth, times, pixelHeight, dot, fmt::sprintf("%.0f", scale), times);
    }
    return fmt::format("{}{}{} pixels {} non-HiDPI", pixelWidth, times, pixelHeight, dot);
}

std::string VirtualDisplayMode::shortDescription() const {
    if (isHiDPIScale(scale)) {
        return fmt::format("{}{}{} @ {}x ({}{}{} pixels)", logicalWidth, times, logicalHeight,
                           fmt::sprintf("%.0f", scale), pixelWidth, times, pixelHeight);
    }
    return fmt::format("{}{}{} non-HiDPI", pixelWidth, times, pixelHeight);
}

// The words are part of VirtualDisplayPreset::id(), which preset() matches exactly; changing one
// means identifiers written earlier are no longer found.
std::string_view toString(VirtualDisplayPreset::ScaleMode mode) {
    switch (mode) {
    case VirtualDisplayPreset::ScaleMode::nonHiDPI:
        return "nonHiDPI";
    case VirtualDisplayPreset::ScaleMode::retina2x:
        return "retina2x";
    }
    return "nonHiDPI";
}

std::string VirtualDisplayPreset::id() const {
    return fmt::format("{}x{}-{}", pixelWidth, pixelHeight, toString(scaleMode));
}

// Halving drops an odd pixel (1117 gives 558), and the floor of 1 keeps a one-pixel size from
// becoming 0.
std::int64_t VirtualDisplayPreset::logicalWidth() const {
    return scaleMode == ScaleMode::retina2x ? std::max<std::int64_t>(pixelWidth / 2, 1) : pixelWidth;
}

std::int64_t VirtualDisplayPreset::logicalHeight() const {
    return scaleMode == ScaleMode::retina2x ? std::max<std::int64_t>(pixelHeight / 2, 1) : pixelHeight;
}

std::string VirtualDisplayPreset::label() const {
    if (scaleMode == ScaleMode::retina2x) {
        return fmt::format("{}{}{} logical {} {}{}{} pixels {} 2{} Retina", logicalWidth(), times, logicalHeight(), dot,
                           pixelWidth, times, pixelHeight, dot, times);
    }
    return fmt::format("{}{}{} pixels {} non-HiDPI", pixelWidth, times, pixelHeight, dot);
}

const std::vector<VirtualDisplayPreset>& VirtualDisplayPreset::standardPresets() {
    using enum ScaleMode;
    // These sizes all occur in builtInDisplaySizes too, so advancedPresets() repeats the entries
    // and allPresets() has to filter them. A local static is built once, even when several threads
    // call.
    static const std::vector<VirtualDisplayPreset> presets = sortedCatalogue({
        {6016, 3384, retina2x},
        {5120, 2880, retina2x},
        {4096, 2304, nonHiDPI},
        {3840, 2160, nonHiDPI},
        {3840, 2160, retina2x},
        {3008, 1692, retina2x},
        {2560, 1440, nonHiDPI},
        {1920, 1080, nonHiDPI},
    });
    return presets;
}

const std::vector<VirtualDisplayPreset>& VirtualDisplayPreset::advancedPresets() {
    static const std::vector<VirtualDisplayPreset> presets = [] {
        std::vector<VirtualDisplayPreset> all;
        for (const auto& size : builtInDisplaySizes) {
            for (auto mode : {ScaleMode::nonHiDPI, ScaleMode::retina2x}) {
                all.push_back({size.width, size.height, mode});
            }
        }
        return sortedCatalogue(std::move(all));
    }();
    return presets;
}

const std::vector<VirtualDisplayPreset>& VirtualDisplayPreset::allPresets() {
    static const std::vector<VirtualDisplayPreset> presets = [] {
        const auto& standard = standardPresets();
        // Standard presets stay in front and the whole is not sorted again, so 7680x4320 follows
        // the last standard entry, 1920x1080. Of the 96 advanced presets (48 sizes in two scale
        // modes) 8 are already there, leaving 88 to add.
        std::vector<VirtualDisplayPreset> all = standard;
        for (const auto& preset : advancedPresets()) {
            if (std::find(standard.begin(), standard.end(), preset) == standard.end()) all.push_back(preset);
        }
        return all;
    }();
    return presets;
}

std::optional<VirtualDisplayPreset> VirtualDisplayPreset::preset(std::string_view forID) {
    const auto& all = allPresets();
    for (const auto& preset : all) {
        if (preset.id() == forID) return preset;
    }

    // Older settings stored only the pixel size: "3840x2160".
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // For "3840x2160" the first turn ends at 4 and takes "3840", the second ends at the length, 9,
    // and takes "2160"; start is then 10 and the loop stops. Empty pieces are skipped, so
    // "3840xx2160" reads the same.
    while (start <= forID.size()) {
        const auto end = std::min(forID.find('x', start), forID.size());
        if (end > start) pieces.push_back(forID.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() != 2) return std::nullopt;
    const auto width = parseWholeNumber(pieces[0]);
    const auto height = parseWholeNumber(pieces[1]);
    if (!width || !height) return std::nullopt;

    const auto sameSize = [&](const VirtualDisplayPreset& p) {
        return p.pixelWidth == *width && p.pixelHeight == *height;
    };
    // A bare size says nothing about scale, so non-HiDPI wins wherever it stands in the list.
    for (const auto& preset : all) {
        if (sameSize(preset) && preset.scaleMode == ScaleMode::nonHiDPI) return preset;
    }
    for (const auto& preset : all) {
        if (sameSize(preset)) return preset;
    }
    return std::nullopt;
}

} // namespace pravex

// Uses the exact doubles, not the rounded text of id(). std::hash<double> gives 0.0 and -0.0 one
// value, as their equality requires. Nothing may be hashed here that operator== ignores, or equal
// modes could land in different buckets.
std::size_t std::hash<pravex::VirtualDisplayMode>::operator()(const pravex::VirtualDisplayMode& mode) const noexcept {
    std::size_t seed = 0;
    for (auto v : {mode.logicalWidth, mode.logicalHeight, mode.pixelWidth, mode.pixelHeight}) {
        pravex::hashCombine(seed, std::hash<std::int64_t>{}(v));
    }
    pravex::hashCombine(seed, std::hash<double>{}(mode.scale));
    pravex::hashCombine(seed, std::hash<double>{}(mode.refreshRateHz));
    return seed;
}

std::size_t
std::hash<pravex::VirtualDisplayPreset>::operator()(const pravex::VirtualDisplayPreset& preset) const noexcept {
    std::size_t seed = 0;
    pravex::hashCombine(seed, std::hash<std::int64_t>{}(preset.pixelWidth));
    pravex::hashCombine(seed, std::hash<std::int64_t>{}(preset.pixelHeight));
    pravex::hashCombine(seed, static_cast<std::size_t>(preset.scaleMode));
    return seed;
}

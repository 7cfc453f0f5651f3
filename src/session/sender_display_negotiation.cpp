// Choosing the virtual display's size and mode from the receiver's metrics
// or the user's preset, and resolving the streaming-pipeline preference.

#include <cstdlib>

#include "base/log.hpp"
#include "session/sender_session_coordinator.hpp"

namespace pravex {

using NetworkProtocol::StreamingPipelineMode;
using NetworkProtocol::StreamingPipelinePreference;

namespace {

// The cut lies between 1x and 2x, so a scale that is not exactly 2, such as 1.75, still counts as
// HiDPI.
bool isHiDPI(const VirtualDisplayMode& mode) { return mode.scale >= 1.5; }
// Counts physical pixels, not logical points: a 1440x900 mode at scale 2 has 2880x1800 = 5184000.
std::int64_t area(const VirtualDisplayMode& mode) { return mode.pixelWidth * mode.pixelHeight; }

// Higher refresh rate, then higher scale, then larger pixel area.
bool strictlyBetter(const VirtualDisplayMode& candidate, const VirtualDisplayMode& best) {
    if (candidate.refreshRateHz != best.refreshRateHz) return candidate.refreshRateHz > best.refreshRateHz;
    if (candidate.scale != best.scale) return candidate.scale > best.scale;
    return area(candidate) > area(best);
}

// The best of the modes that satisfy pred, or none if no mode does. As the comparison is strict,
// the earlier of two equally good modes is kept.
template <class Pred>
std::optional<VirtualDisplayMode> bestBy(const std::vector<VirtualDisplayMode>& modes, Pred pred) {
    std::optional<VirtualDisplayMode> best;
    for (const auto& mode : modes) {
        if (!pred(mode)) continue;
        if (!best || strictlyBetter(mode, *best)) best = mode;
    }
    return best;
}

// The mode whose pixel area differs least from target, whatever its shape, scale or refresh rate.
// For a target of 3000000, 2560x1440 (off by 686400) beats 1920x1080 (off by 926400). On a tie the
// earlier mode stays; only an empty list gives none.
std::optional<VirtualDisplayMode> nearestArea(const std::vector<VirtualDisplayMode>& modes, std::int64_t target) {
    std::optional<VirtualDisplayMode> best;
    std::int64_t bestDistance = 0;
    for (const auto& mode : modes) {
        const std::int64_t distance = std::llabs(area(mode) - target);
        if (!best || distance < bestDistance) {
            best = mode;
            bestDistance = distance;
        }
    }
    return best;
}

} // namespace

std::string_view toString(SenderSessionCoordinator::DisplayResolutionPreference preference) {
    return preference == SenderSessionCoordinator::DisplayResolutionPreference::matchReceiver ? "matchReceiver"
                                                                                              : "fixedPreset";
}

// Accepts exactly the two spellings that toString() produces, case included; these must be changed
// together.
std::optional<SenderSessionCoordinator::DisplayResolutionPreference>
displayResolutionPreferenceFromString(std::string_view text) {
    if (text == "matchReceiver") return SenderSessionCoordinator::DisplayResolutionPreference::matchReceiver;
    if (text == "fixedPreset") return SenderSessionCoordinator::DisplayResolutionPreference::fixedPreset;
    return std::nullopt;
}

// Sets the logical size that bestMatchingMode() is later asked for, so it has to run before a mode
// is chosen for a receiver.
void SenderSessionCoordinator::applyReceiverDisplayMetrics(const std::optional<ReceiverDisplayMetrics>& metrics) {
    if (!metrics) {
        log::linef("[Sender] Receiver did not advertise display metrics; using fallback {}x{}", targetWidth_,
                   targetHeight_);
        // The target size keeps its present value and becomes the receiver's size too;
        // targetUsesHiDPI_ is left as it was.
        receiverLogicalWidth_ = targetWidth_;
        receiverLogicalHeight_ = targetHeight_;
        return;
    }
    // Raised to at least 1, so a zero or negative size from the receiver never reaches the area
    // calculation.
    const std::int64_t lw = std::max<std::int64_t>(metrics->logicalWidth, 1);
    const std::int64_t lh = std::max<std::int64_t>(metrics->logicalHeight, 1);
    set(targetWidth_, lw);
    set(targetHeight_, lh);
    // Any factor above 1 counts, a lower bar than the 1.5 that isHiDPI() sets for modes.
    targetUsesHiDPI_ = metrics->backingScaleFactor > 1.0;
    receiverLogicalWidth_ = lw;
    receiverLogicalHeight_ = lh;
    log::line(fmt::format(
        "[Sender] Using receiver display metrics: logical={}x{}, pixels={}x{}, scale={:.2f}, hiDPI={}", lw, lh,
        metrics->pixelWidth, metrics->pixelHeight, metrics->backingScaleFactor, targetUsesHiDPI_ ? "true" : "false"));
}

// The receiver's scale decides only when its display is being matched; with a fixed preset, the
// preset's own scale mode does.
bool SenderSessionCoordinator::effectiveDisplayUsesHiDPI() const {
    if (displayResolutionPreference_ == DisplayResolutionPreference::matchReceiver) return targetUsesHiDPI_;
    return preferredDisplayPreset_.scaleMode == VirtualDisplayPreset::ScaleMode::retina2x;
}

// Goes from the strictest match to the loosest, so a non-empty list always yields a mode. For a
// preset: same pixels and same HiDPI kind, then same pixels at any scale, then the closest pixel
// area.
std::optional<VirtualDisplayMode>
SenderSessionCoordinator::preferredStartupMode(const std::vector<VirtualDisplayMode>& modes) const {
    if (modes.empty()) return std::nullopt;
    if (displayResolutionPreference_ == DisplayResolutionPreference::matchReceiver) {
        return bestMatchingMode(modes, receiverLogicalWidth_, receiverLogicalHeight_);
    }
    const VirtualDisplayPreset& p = preferredDisplayPreset_;
    const bool wantHiDPI = p.scaleMode == VirtualDisplayPreset::ScaleMode::retina2x;
    auto samePixels = [&p](const VirtualDisplayMode& m) {
        return m.pixelWidth == p.pixelWidth && m.pixelHeight == p.pixelHeight;
    };
    if (auto m = bestBy(modes, [&](const VirtualDisplayMode& m) { return samePixels(m) && isHiDPI(m) == wantHiDPI; })) {
        return m;
    }
    // Reached only when no mode of this pixel size has the wanted HiDPI kind; the exact size then
    // outranks the scale.
    if (auto m = bestBy(modes, samePixels)) return m;
    return nearestArea(modes, p.pixelWidth * p.pixelHeight);
}

// An exact logical size wins, with refresh rate and then scale deciding between several such
// modes. Otherwise the closest pixel area is taken.
std::optional<VirtualDisplayMode>
SenderSessionCoordinator::bestMatchingMode(const std::vector<VirtualDisplayMode>& modes, std::int64_t logicalWidth,
                                           std::int64_t logicalHeight) const {
    if (modes.empty()) return std::nullopt;
    if (auto m = bestBy(modes, [&](const VirtualDisplayMode& m) {
            return m.logicalWidth == logicalWidth && m.logicalHeight == logicalHeight;
        })) {
        return m;
    }
    // Modes are compared by physical pixels, so the logical area is multiplied by 4 for HiDPI,
    // twice per side: 1440x900 becomes 5184000, the area of 2880x1800.
    const std::int64_t target = logicalWidth * logicalHeight * (targetUsesHiDPI_ ? 4 : 1);
    return nearestArea(modes, target);
}

// Setting the current preference again does nothing, not even a new hardware check. A change
// stores the resolved mode along with the preference, so the two stay in step.
void SenderSessionCoordinator::setStreamingPipelinePreference(StreamingPipelinePreference preference) {
    if (preference == streamingPipelinePreference_) return;
    set(streamingPipelinePreference_, preference);
    set(resolvedStreamingPipelineMode_, resolve(preference));
}

NetworkProtocol::VideoHardwareTier SenderSessionCoordinator::detectedVideoHardwareTier() const {
    return NetworkProtocol::videoHardwareTier(services_.chipBrandString());
}

// An explicit preference maps straight to its mode without looking at the hardware; only automatic
// goes on to the tier check below.
StreamingPipelineMode SenderSessionCoordinator::resolve(StreamingPipelinePreference preference) const {
    switch (preference) {
    case StreamingPipelinePreference::nativeDirect:
        return StreamingPipelineMode::nativeDirect;
    case StreamingPipelinePreference::adaptiveUpscale:
        return StreamingPipelineMode::adaptiveUpscale;
    case StreamingPipelinePreference::automatic:
        break;
    }
    // Every tier other than highPerformanceRetina gets adaptive upscaling, including any tier
    // added later.
    return detectedVideoHardwareTier() == NetworkProtocol::VideoHardwareTier::highPerformanceRetina
               ? StreamingPipelineMode::nativeDirect
               : StreamingPipelineMode::adaptiveUpscale;
}

} // namespace pravex

/*
 * Holds at most one virtual display, known by displayID_, where 0 means none. createDisplay() sets
 * the ID after ending an earlier display, the mode calls hand it to the bridge, and
 * destroyDisplay() clears it. Modes arrive as dictionaries that are checked value by value before
 * they become a VirtualDisplayMode. Reports of a lost display take a separate path: they reach the
 * installed handler through a mutex-guarded block shared with the bridge, and leave displayID_ as
 * it is.
 */
#include "display/virtual_display_service.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "base/log.hpp"

namespace pravex {

namespace {

// Guards the narrowing casts below: without it -1 would become 4294967295 and 4294967296 would
// become 0. Zero passes and goes on to the bridge.
bool fitsUnsigned32(std::int64_t value) { return value >= 0 && value <= std::numeric_limits<std::uint32_t>::max(); }

// Sizes must be whole numbers; a double holding one exactly counts.
std::optional<std::int64_t> integerValue(const ModeDictionary& dictionary, std::string_view key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end()) return std::nullopt;
    if (const auto* u = std::get_if<std::uint64_t>(&it->second)) {
        // A larger value would turn negative in the cast.
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(*u);
    }
    const double d = std::get<double>(it->second);
    // 2^63 as a double; every whole double below it converts exactly.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
        return std::nullopt;
    }
    // The range check has to come first, since casting a double outside the int64 range is
    // undefined. 1920.0 gives 1920 here, while 1920.5, NaN and infinity were refused above.
    return static_cast<std::int64_t>(d);
}

std::optional<double> numberValue(const ModeDictionary& dictionary, std::string_view key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end()) return std::nullopt;
    if (const auto* u = std::get_if<std::uint64_t>(&it->second)) return static_cast<double>(*u);
    return std::get<double>(it->second);
}

} // namespace

VirtualDisplayService::VirtualDisplayService(std::shared_ptr<VirtualDisplayBridge> bridge)
    : bridge_(std::move(bridge)) {
    // Captures the shared block and not `this`, so a report that arrives while the service is
    // going, or after, still has valid memory to lock and read.
    bridge_->setTerminationHandler([termination = termination_](std::uint32_t id, std::string reason) {
        std::function<void(std::uint32_t, std::string)> handler;
        {
            std::lock_guard lock(termination->mutex);
            // Copied out so that the call below runs without the mutex; a handler that calls
            // setTerminationHandler() would otherwise deadlock.
            handler = termination->handler;
        }
        log::linef("[VirtualDisplayService] Virtual display {} ended: {}", id, reason);
        if (handler) handler(id, std::move(reason));
    });
}

VirtualDisplayService::~VirtualDisplayService() {
    {
        // Emptied before the display is destroyed, so a report that takes the lock after this
        // point is logged and goes no further.
        std::lock_guard lock(termination_->mutex);
        termination_->handler = nullptr;
    }
    bridge_->setTerminationHandler(nullptr);
    destroyDisplay();
}

void VirtualDisplayService::setTerminationHandler(std::function<void(std::uint32_t, std::string)> handler) {
    std::lock_guard lock(termination_->mutex);
    termination_->handler = std::move(handler);
}

std::uint32_t VirtualDisplayService::createDisplay(std::int64_t width, std::int64_t height, double refreshRate,
                                                   bool hiDPI) {
    // Comes before the size check, so a refused size also ends the display that was live and
    // leaves displayID_ at 0.
    destroyDisplay();
    std::uint32_t id = 0;
    if (fitsUnsigned32(width) && fitsUnsigned32(height)) {
        id = bridge_->createVirtualDisplay(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                           refreshRate, hiDPI, displayName);
        if (id == 0) creationFailureReason_ = bridge_->lastCreationFailure();
        // Gives a failure a reason even when the bridge has none to offer.
        if (id == 0 && creationFailureReason_.empty()) creationFailureReason_ = "the virtual display could not be made";
    } else {
        creationFailureReason_ = fmt::format("{}x{} is not a size a virtual display can have", width, height);
    }
    if (id == 0) {
        log::line("[VirtualDisplayService] Failed to create virtual display");
        return 0;
    }
    creationFailureReason_.clear();
    displayID_ = id;
    log::linef("[VirtualDisplayService] Virtual display created with ID {}", id);
    return id;
}

void VirtualDisplayService::destroyDisplay() {
    if (displayID_ == 0 || isDestroyingDisplay_) return;
    isDestroyingDisplay_ = true;
    const auto id = displayID_;
    // Cleared before the bridge call, so that a call coming back in meanwhile sees no display and
    // the bridge is asked only once for this ID.
    displayID_ = 0;
    bridge_->destroyVirtualDisplay(id);
    log::linef("[VirtualDisplayService] Virtual display {} destroy requested", id);
    isDestroyingDisplay_ = false;
}

std::optional<VirtualDisplayMode> VirtualDisplayService::modeFromDictionary(const ModeDictionary& dictionary) {
    const auto logicalWidth = integerValue(dictionary, "logicalWidth");
    const auto logicalHeight = integerValue(dictionary, "logicalHeight");
    const auto pixelWidth = integerValue(dictionary, "pixelWidth");
    const auto pixelHeight = integerValue(dictionary, "pixelHeight");
    const auto scale = numberValue(dictionary, "scale");
    const auto refreshRate = numberValue(dictionary, "refreshRate");
    // All six values are needed. Only presence and kind are checked, so zero and negative numbers
    // pass.
    if (!logicalWidth || !logicalHeight || !pixelWidth || !pixelHeight || !scale || !refreshRate) return std::nullopt;
    return VirtualDisplayMode{*logicalWidth, *logicalHeight, *pixelWidth, *pixelHeight, *scale, *refreshRate};
}

std::vector<VirtualDisplayMode> VirtualDisplayService::availableModes() {
    if (displayID_ == 0) return {};
    std::vector<VirtualDisplayMode> modes;
    for (const auto& dictionary : bridge_->availableModes(displayID_)) {
        // An entry that cannot be read is dropped; the rest keep the bridge's order.
        if (auto mode = modeFromDictionary(dictionary)) modes.push_back(*mode);
    }
    return modes;
}

std::optional<VirtualDisplayMode> VirtualDisplayService::activeMode() {
    if (displayID_ == 0) return std::nullopt;
    const auto dictionary = bridge_->activeMode(displayID_);
    if (!dictionary) return std::nullopt;
    return modeFromDictionary(*dictionary);
}

bool VirtualDisplayService::apply(const VirtualDisplayMode& mode) {
    if (displayID_ == 0) return false;
    bool applied = false;
    if (fitsUnsigned32(mode.logicalWidth) && fitsUnsigned32(mode.logicalHeight) && fitsUnsigned32(mode.pixelWidth) &&
        fitsUnsigned32(mode.pixelHeight)) {
        applied = bridge_->applyMode(displayID_, static_cast<std::uint32_t>(mode.logicalWidth),
                                     static_cast<std::uint32_t>(mode.logicalHeight),
                                     static_cast<std::uint32_t>(mode.pixelWidth),
                                     static_cast<std::uint32_t>(mode.pixelHeight), mode.refreshRateHz);
    }
    if (!applied) {
        log::line(fmt::format("[VirtualDisplayService] Failed to apply mode {}\u00d7{} @ {}Hz", mode.pixelWidth,
                              mode.pixelHeight, fmt::sprintf("%.2f", mode.refreshRateHz)));
    }
    return applied;
}

} // namespace pravex

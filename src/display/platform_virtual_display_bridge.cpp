/*
 * Keeps a registry of the displays made through a platform object and turns requests on display
 * IDs into platform calls on one serial queue. A display starts in the active map; a destroy
 * request moves it to the retiring map, from which a delayed purge takes it to release the
 * monitor. A periodic check compares the active map with the monitors the platform reports and
 * hands losses to the termination handler. The mutex guards both maps, each display's current
 * mode, the handler and the last failure text, and is not held while work is sent to the queue.
 */
#include "display/platform_virtual_display_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include <fmt/printf.h>

#include "base/log.hpp"
#include "display/virtual_display_sizes.hpp"

namespace pravex {

namespace {

using Mode = PlatformVirtualDisplayBridge::Mode;

template <class... Args> void bridgeLog(const char* format, const Args&... args) {
    log::errorLine("[VirtualDisplayBridge] " + fmt::sprintf(format, args...));
}

// Takes finished text as an argument, not as a format, so a percent sign or brace in an error
// description is printed as it is.
void bridgeLogText(std::string_view text) { log::errorLine(fmt::format("[VirtualDisplayBridge] {}", text)); }

// Pixels per logical point, taken from the widths alone: 2560 pixels over 1280 points give 2.0. A
// logical width of 0 gives 1.0 instead of a division by zero.
double scaleOf(const Mode& mode) {
    return mode.logicalWidth == 0 ? 1.0 : static_cast<double>(mode.pixelWidth) / mode.logicalWidth;
}

// The explicit 64-bit conversions make the sizes land in the variant's integer alternative, so
// readers can tell them from the two doubles.
ModeDictionary dictionaryOf(const Mode& mode) {
    return {
        {"logicalWidth", std::uint64_t{mode.logicalWidth}},
        {"logicalHeight", std::uint64_t{mode.logicalHeight}},
        {"pixelWidth", std::uint64_t{mode.pixelWidth}},
        {"pixelHeight", std::uint64_t{mode.pixelHeight}},
        {"scale", scaleOf(mode)},
        {"refreshRate", mode.refreshRate},
    };
}

// The requested size, then every built-in size the descriptor allows, each
// once; at scale 1, and also at 2x (half the logical size) for HiDPI.
std::vector<Mode> modesFor(std::uint32_t width, std::uint32_t height, double rate, bool hiDPI,
                           const VirtualDisplayDescriptor& descriptor) {
    // The requested size goes in first and is not checked against the limits. Starting the
    // duplicate search from it also means that a request equal to a built-in size is offered once,
    // at the front.
    std::vector<DisplayPixelSize> sizes{{width, height}};
    for (const auto& size : builtInDisplaySizes) {
        if (size.width > descriptor.maxPixelsWide || size.height > descriptor.maxPixelsHigh) continue;
        if (std::find(sizes.begin(), sizes.end(), size) != sizes.end()) continue;
        sizes.push_back(size);
    }
    std::vector<Mode> modes;
    for (const auto& size : sizes) {
        modes.push_back({size.width, size.height, size.width, size.height, rate});
        // Halving is integer division: 2560x1440 gives 1280x720 points, while an odd width such as
        // 1367 gives 683 and so a scale slightly above 2. The 1x mode comes first for each size,
        // which makes the front of the list the requested size at 1x.
        if (hiDPI) modes.push_back({size.width / 2, size.height / 2, size.width, size.height, rate});
    }
    return modes;
}

} // namespace

std::shared_ptr<PlatformVirtualDisplayBridge>
PlatformVirtualDisplayBridge::create(std::unique_ptr<VirtualMonitorPlatform> platform, Options options) {
    auto bridge = std::make_shared<PlatformVirtualDisplayBridge>(ConstructionKey{}, std::move(platform), options);
    bridge->start();
    return bridge;
}

PlatformVirtualDisplayBridge::PlatformVirtualDisplayBridge(ConstructionKey,
                                                           std::unique_ptr<VirtualMonitorPlatform> platform,
                                                           Options options)
    : platform_(std::move(platform)), options_(options),
      queue_(std::make_unique<SerialQueue>("QZ.Pravex.VirtualDisplayBridge")) {}

// Kept apart from the constructor because weak_from_this() yields an empty pointer until a
// shared_ptr owns the bridge. An interval of zero or less sets up no timer.
void PlatformVirtualDisplayBridge::start() {
    if (options_.terminationCheckInterval <= std::chrono::nanoseconds::zero()) return;
    terminationTimer_ = timerQueue().scheduleRepeating(options_.terminationCheckInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->checkForTerminations();
    });
}

PlatformVirtualDisplayBridge::~PlatformVirtualDisplayBridge() {
    if (terminationTimer_) terminationTimer_->invalidate();
    // The queue has to go before the maps are read without the lock and before the platform is
    // called directly from this thread.
    queue_.reset();
    // The queue is gone, so nothing else reaches the platform now.
    std::vector<std::uint32_t> ids;
    for (const auto& [id, display] : active_)
        ids.push_back(id);
    // Retiring displays must be released here too: their delayed purge holds the bridge weakly and
    // will find it gone.
    for (const auto& [id, display] : retiring_)
        ids.push_back(id);
    active_.clear();
    retiring_.clear();
    for (auto id : ids)
        platform_->releaseMonitor(id, true);
}

// Runs the work on the bridge's queue and hands its result back to the caller, which is why the
// callers' lambdas may capture locals by reference. Never call it with mutex_ held: the
// termination check takes that mutex on the queue, so the two would wait for each other.
template <class F> auto PlatformVirtualDisplayBridge::onQueue(F&& work) -> std::invoke_result_t<F> {
    return queue_->syncResult(std::forward<F>(work));
}

// Finds retiring displays as well, so modes can still be read and applied between a destroy
// request and the release. The returned pointer keeps the display alive after the lock is dropped,
// even if a purge removes it meanwhile. Its modes and descriptor do not change once it is
// registered and need no lock; its current mode does.
PlatformVirtualDisplayBridge::DisplayPtr PlatformVirtualDisplayBridge::find(std::uint32_t displayID) const {
    std::lock_guard lock(mutex_);
    if (auto it = active_.find(displayID); it != active_.end()) return it->second;
    if (auto it = retiring_.find(displayID); it != retiring_.end()) return it->second;
    return nullptr;
}

std::uint32_t PlatformVirtualDisplayBridge::createVirtualDisplay(std::uint32_t width, std::uint32_t height,
                                                                 double refreshRate, bool hiDPI,
                                                                 std::string_view name) {
    auto display = std::make_shared<Display>();
    display->descriptor.name = std::string(name);
    // The limits grow with the request, so the requested size fits: 8000x3000 gives limits of
    // 8000x4320, and built-in sizes are then filtered against those.
    display->descriptor.maxPixelsWide = std::max<std::uint32_t>(width, 7680);
    display->descriptor.maxPixelsHigh = std::max<std::uint32_t>(height, 4320);
    display->hiDPI = hiDPI;

    // Done before every creation rather than once at construction, so a bridge can exist while the
    // platform cannot be opened, and a later create tries again. The platform must therefore
    // accept repeated calls.
    if (auto opened = onQueue([&] { return platform_->open(); }); !opened) {
        return creationFailed(opened.error().description());
    }

    display->modes = modesFor(width, height, refreshRate, hiDPI, display->descriptor);
    display->current = display->modes.front();

    // Retiring IDs count as taken too. The maps are keyed by ID and a purge releases by ID, so a
    // new display sharing one could lose its monitor to an older display's delayed release.
    std::vector<std::uint32_t> reserved;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, d] : active_)
            reserved.push_back(id);
        for (const auto& [id, d] : retiring_)
            reserved.push_back(id);
    }
    auto created = onQueue([&] {
        // The scale passed here is that of the first mode, which is 1 even for a HiDPI display;
        // the wish for HiDPI travels in its own argument.
        return platform_->createMonitor(display->descriptor, {width, height, refreshRate, scaleOf(display->current)},
                                        hiDPI, reserved);
    });
    if (!created) return creationFailed(created.error().description());
    display->id = *created;

    bridgeLog("Created virtual display %u (%ux%u @ %.0fHz, hiDPI=%d, requestedHiDPI=%d)", display->id, width, height,
              refreshRate, static_cast<int>(hiDPI), static_cast<int>(hiDPI));
    {
        // Registered only once the platform has returned an ID, so a failed create leaves no entry
        // behind and the termination check cannot see a half-made display.
        std::lock_guard lock(mutex_);
        active_[display->id] = display;
        lastCreationFailure_.clear();
    }
    return display->id;
}

// Returns 0, the ID that means none, so that a failing create can return this call directly. The
// reason is logged before it is moved into the member.
std::uint32_t PlatformVirtualDisplayBridge::creationFailed(std::string reason) {
    bridgeLogText(fmt::format("Failed to create the virtual monitor: {}", reason));
    std::lock_guard lock(mutex_);
    lastCreationFailure_ = std::move(reason);
    return 0;
}

std::string PlatformVirtualDisplayBridge::lastCreationFailure() const {
    std::lock_guard lock(mutex_);
    return lastCreationFailure_;
}

std::vector<ModeDictionary> PlatformVirtualDisplayBridge::availableModes(std::uint32_t displayID) {
    const auto display = find(displayID);
    if (!display) return {};
    return listedModes(display->modes);
}

std::vector<PlatformVirtualDisplayBridge::Mode>
PlatformVirtualDisplayBridge::offeredModes(std::uint32_t displayID) const {
    const auto display = find(displayID);
    if (!display) return {};
    return display->modes;
}

std::vector<ModeDictionary> PlatformVirtualDisplayBridge::listedModes(const std::vector<Mode>& offered) {
    // Keyed, so that modes the user could not tell apart are listed once.
    std::map<std::string, Mode> byKey;
    for (const auto& mode : offered) {
        if (mode.pixelWidth < 640 || mode.pixelHeight < 480 || mode.logicalWidth == 0 || mode.logicalHeight == 0) {
            continue;
        }
        // Scale and rate enter the key as rounded hundredths: 1280x720 points on 2560x1440 pixels
        // at 59.94 Hz gives "1280x720-2560x1440-200-5994". A rate of 59.941 gives the same key, so
        // the two become one entry.
        const auto key = fmt::sprintf("%zux%zu-%zux%zu-%d-%d", std::size_t{mode.logicalWidth},
                                      std::size_t{mode.logicalHeight}, std::size_t{mode.pixelWidth},
                                      std::size_t{mode.pixelHeight}, static_cast<int>(std::lround(scaleOf(mode) * 100)),
                                      static_cast<int>(std::lround(mode.refreshRate * 100)));
        byKey.insert_or_assign(key, mode);
    }

    std::vector<Mode> modes;
    modes.reserve(byKey.size());
    for (const auto& [key, mode] : byKey)
        modes.push_back(mode);
    std::stable_sort(modes.begin(), modes.end(), [](const Mode& a, const Mode& b) {
        // Widened before multiplying, since the product of two 32-bit sizes can overflow 32 bits.
        // For equal pixels and rate the 2x mode sorts ahead of the 1x one.
        const auto areaA = std::uint64_t{a.pixelWidth} * a.pixelHeight;
        const auto areaB = std::uint64_t{b.pixelWidth} * b.pixelHeight;
        if (areaA != areaB) return areaA > areaB;
        if (a.refreshRate != b.refreshRate) return a.refreshRate > b.refreshRate;
        if (scaleOf(a) != scaleOf(b)) return scaleOf(a) > scaleOf(b);
        return a.logicalWidth < b.logicalWidth;
    });

    std::vector<ModeDictionary> out;
    out.reserve(modes.size());
    for (const auto& mode : modes)
        out.push_back(dictionaryOf(mode));
    return out;
}

std::optional<ModeDictionary> PlatformVirtualDisplayBridge::activeMode(std::uint32_t displayID) {
    const auto display = find(displayID);
    if (!display) return std::nullopt;
    std::lock_guard lock(mutex_);
    return dictionaryOf(display->current);
}

bool PlatformVirtualDisplayBridge::applyMode(std::uint32_t displayID, std::uint32_t logicalWidth,
                                             std::uint32_t logicalHeight, std::uint32_t pixelWidth,
                                             std::uint32_t pixelHeight, double refreshRate) {
    const auto display = find(displayID);
    if (!display) return false;

    const auto samePixels = [&](const Mode& m) { return m.pixelWidth == pixelWidth && m.pixelHeight == pixelHeight; };
    const auto sameLogical = [&](const Mode& m) {
        return m.logicalWidth == logicalWidth && m.logicalHeight == logicalHeight;
    };
    // Tried from strictest to loosest, each over the whole list. Asking for 2560x1440 pixels as
    // 1280x720 points at 59.94 Hz on a display offering 60 Hz fails the first test and passes the
    // second. If that display has no 2x modes, the last test picks its 1x mode, so the applied
    // logical size and rate can differ from those asked for.
    const std::function<bool(const Mode&)> preferences[] = {
        [&](const Mode& m) { return samePixels(m) && sameLogical(m) && std::fabs(m.refreshRate - refreshRate) < 0.01; },
        [&](const Mode& m) { return samePixels(m) && sameLogical(m); },
        samePixels,
    };
    const Mode* chosen = nullptr;
    for (const auto& matches : preferences) {
        auto it = std::find_if(display->modes.begin(), display->modes.end(), matches);
        if (it != display->modes.end()) {
            // Points into the display's own list, which stays valid because the local shared
            // pointer holds the display and the list is fixed.
            chosen = &*it;
            break;
        }
    }
    if (!chosen) {
        bridgeLog("No mode found for %ux%u (%ux%u logical) on display %u", pixelWidth, pixelHeight, logicalWidth,
                  logicalHeight, displayID);
        return false;
    }

    const auto resized = onQueue([&] {
        return platform_->resizeMonitor(
            displayID, {chosen->pixelWidth, chosen->pixelHeight, chosen->refreshRate, scaleOf(*chosen)});
    });
    if (!resized) {
        bridgeLogText(resized.error().description());
        return false;
    }
    {
        // Recorded only after the platform accepted the size, so after a refusal activeMode()
        // still reports the previous mode.
        std::lock_guard lock(mutex_);
        display->current = *chosen;
    }
    bridgeLog("Applied mode %ux%u on display %u", pixelWidth, pixelHeight, displayID);
    return true;
}

void PlatformVirtualDisplayBridge::destroyVirtualDisplay(std::uint32_t displayID) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = active_.find(displayID); it != active_.end()) {
            // Leaving the active map at once keeps the termination check from reporting a
            // requested removal as a loss. An unknown or already retiring ID changes neither map,
            // and its extra purge finds nothing once the first has run.
            retiring_[displayID] = it->second;
            active_.erase(it);
        }
    }
    bridgeLog("Destroy requested for virtual display %u", displayID);
    timerQueue().asyncAfter(destroyDelay, [weak = weak_from_this(), displayID] {
        if (auto self = weak.lock()) self->purge(displayID);
    });
}

// Taking the entry out under the lock lets just one of several purges for the same ID release the
// monitor. The platform call follows after the lock is dropped.
void PlatformVirtualDisplayBridge::purge(std::uint32_t displayID) {
    DisplayPtr display;
    {
        std::lock_guard lock(mutex_);
        if (auto it = retiring_.find(displayID); it != retiring_.end()) {
            display = it->second;
            retiring_.erase(it);
        }
    }
    if (display) onQueue([&] { platform_->releaseMonitor(displayID, true); });
}

// Replaces the previous handler; an empty function turns reporting off. A check that has already
// copied the old handler may still call it once.
void PlatformVirtualDisplayBridge::setTerminationHandler(std::function<void(std::uint32_t, std::string)> handler) {
    std::lock_guard lock(mutex_);
    terminationHandler_ = std::move(handler);
}

void PlatformVirtualDisplayBridge::checkForTerminations() {
    onQueue([this] { checkOnQueue(); });
}

void PlatformVirtualDisplayBridge::checkOnQueue() {
    // Only displays that were live before the question was asked can be
    // missing from the answer: one created meanwhile is not lost.
    std::vector<DisplayPtr> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, display] : active_)
            live.push_back(display);
    }
    if (live.empty()) return;
    const auto present = platform_->monitorIDs();
    // A lost connection takes its monitors with it; any other failure to
    // read them says nothing about ours.
    if (!present && present.error().code() != static_cast<std::int64_t>(VirtualMonitorPlatformError::noDisplayServer)) {
        return;
    }
    const std::string_view reason = present ? removedReason : connectionLostReason;

    for (const auto& display : live) {
        const auto id = display->id;
        // When the connection is lost there is no list to search, so every display in the snapshot
        // goes on to be treated as lost.
        if (present && std::find(present->begin(), present->end(), id) != present->end()) continue;
        std::function<void(std::uint32_t, std::string)> handler;
        {
            std::lock_guard lock(mutex_);
            // Looked up again because the lock was free during the platform call. Comparing the
            // pointer as well as the ID tells this display from another registered under the same
            // number.
            auto it = active_.find(id);
            // Destroyed by the service in the meantime: not a termination.
            if (it == active_.end() || it->second != display) continue;
            active_.erase(it);
            handler = terminationHandler_;
        }
        bridgeLog("Virtual display %u terminated", id);
        // Called directly, as this already runs on the queue, and with false because the monitor
        // is already gone from the system.
        platform_->releaseMonitor(id, false);
        timerQueue().asyncAfter(terminationPurgeDelay, [weak = weak_from_this(), id] {
            if (auto self = weak.lock()) self->purge(id);
        });
        // Called from a copy with the lock released, since mutex_ is not recursive and a handler
        // may call bridge methods that take it.
        if (handler) handler(id, std::string(reason));
    }
}

std::optional<VirtualDisplayDescriptor> PlatformVirtualDisplayBridge::descriptor(std::uint32_t displayID) const {
    const auto display = find(displayID);
    if (!display) return std::nullopt;
    return display->descriptor;
}

// A display leaves this count when its destruction is requested or its loss is noticed, not when
// the platform has released the monitor.
std::size_t PlatformVirtualDisplayBridge::activeDisplayCount() const {
    std::lock_guard lock(mutex_);
    return active_.size();
}

// Falls when a purge takes the entry out, just before the platform is asked to release the
// monitor.
std::size_t PlatformVirtualDisplayBridge::retiringDisplayCount() const {
    std::lock_guard lock(mutex_);
    return retiring_.size();
}

Error makeVirtualMonitorPlatformError(VirtualMonitorPlatformError code, std::string description) {
    return makeError(code, std::move(description));
}

} // namespace pravex

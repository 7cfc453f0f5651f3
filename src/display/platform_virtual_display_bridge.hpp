#pragma once
// The virtual display bridge over a VirtualMonitorPlatform: keeps every
// display it created in a registry, offers and applies its modes, and on a
// destroy request keeps the display for 2 s before releasing it, so that a
// capture still reading it never loses its source mid-frame.
//
// Any thread. Platform calls run on the bridge's serial queue
// "QZ.Pravex.VirtualDisplayBridge", outside the registry lock; a timer (on
// that queue unless Options say otherwise) also watches live displays for
// removal by someone else. Create with create();
// delayed releases hold the bridge weakly and do nothing once it is gone.
// Destroying the bridge releases every display it still holds.

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/serial_queue.hpp"
#include "base/task_queue.hpp"
#include "display/virtual_display_bridge.hpp"
#include "display/virtual_monitor_platform.hpp"

namespace pravex {

class PlatformVirtualDisplayBridge final : public VirtualDisplayBridge,
                                           public std::enable_shared_from_this<PlatformVirtualDisplayBridge> {
public:
    struct Options {
        // Where the bridge's timers run: the delayed releases (2 s after a
        // destroy request, 250 ms after a termination) and the termination
        // check. Null: the bridge's own queue. Tests pass a ManualMainQueue;
        // it must outlive the bridge. Platform calls stay on the bridge's
        // queue either way.
        TaskQueue* timerQueue = nullptr;
        // How often live displays are checked for removal by someone else.
        // Zero: only when checkForTerminations() is called.
        std::chrono::nanoseconds terminationCheckInterval = std::chrono::milliseconds(500);
    };

    static constexpr std::chrono::nanoseconds destroyDelay = std::chrono::seconds(2);
    static constexpr std::chrono::nanoseconds terminationPurgeDelay = std::chrono::milliseconds(250);

    static std::shared_ptr<PlatformVirtualDisplayBridge> create(std::unique_ptr<VirtualMonitorPlatform> platform,
                                                                Options options);
    // Only create() can make the key: the bridge must live in a shared_ptr.
    class ConstructionKey {
        friend class PlatformVirtualDisplayBridge;
        ConstructionKey() = default;
    };
    PlatformVirtualDisplayBridge(ConstructionKey, std::unique_ptr<VirtualMonitorPlatform> platform, Options options);
    ~PlatformVirtualDisplayBridge() override;

    std::uint32_t createVirtualDisplay(std::uint32_t width, std::uint32_t height, double refreshRate, bool hiDPI,
                                       std::string_view name) override;
    std::vector<ModeDictionary> availableModes(std::uint32_t displayID) override;
    std::optional<ModeDictionary> activeMode(std::uint32_t displayID) override;
    bool applyMode(std::uint32_t displayID, std::uint32_t logicalWidth, std::uint32_t logicalHeight,
                   std::uint32_t pixelWidth, std::uint32_t pixelHeight, double refreshRate) override;
    std::string lastCreationFailure() const override;
    void destroyVirtualDisplay(std::uint32_t displayID) override;
    void setTerminationHandler(std::function<void(std::uint32_t displayID, std::string reason)> handler) override;

    // Looks for live displays that the system lost now, and returns once
    // they have been reported.
    void checkForTerminations();

    // The descriptor a display was created with; none for an unknown ID.
    std::optional<VirtualDisplayDescriptor> descriptor(std::uint32_t displayID) const;
    // Displays alive and displays waiting for release.
    std::size_t activeDisplayCount() const;
    std::size_t retiringDisplayCount() const;

    // One mode as the display offers it.
    struct Mode {
        std::uint32_t logicalWidth = 0;
        std::uint32_t logicalHeight = 0;
        std::uint32_t pixelWidth = 0;
        std::uint32_t pixelHeight = 0;
        double refreshRate = 0;
    };

    // Every mode a display offers, in its own order: the requested size, then
    // the built-in sizes. Empty for an unknown ID.
    std::vector<Mode> offeredModes(std::uint32_t displayID) const;
    // Offered modes as availableModes() lists them: without modes below
    // 640x480 pixels or of no logical size, one per key (logical size, pixel
    // size, scale and rate to hundredths; the later wins), sorted.
    static std::vector<ModeDictionary> listedModes(const std::vector<Mode>& offered);

private:
    struct Display {
        std::uint32_t id = 0;
        VirtualDisplayDescriptor descriptor;
        bool hiDPI = false;
        // Every mode, in the order the display offers them; fixed at creation.
        std::vector<Mode> modes;
        Mode current; // guarded by the bridge's mutex
    };
    using DisplayPtr = std::shared_ptr<Display>;

    void start();
    DisplayPtr find(std::uint32_t displayID) const;
    template <class F> auto onQueue(F&& work) -> std::invoke_result_t<F>;
    TaskQueue& timerQueue() { return options_.timerQueue ? *options_.timerQueue : *queue_; }
    void purge(std::uint32_t displayID);
    void checkOnQueue();
    // Logs why a create failed and keeps it for lastCreationFailure().
    std::uint32_t creationFailed(std::string reason);

    std::unique_ptr<VirtualMonitorPlatform> platform_;
    Options options_;
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<TaskTimer> terminationTimer_;

    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, DisplayPtr> active_;
    std::unordered_map<std::uint32_t, DisplayPtr> retiring_;
    std::function<void(std::uint32_t, std::string)> terminationHandler_;
    std::string lastCreationFailure_;
};

} // namespace pravex

#pragma once
// The sender's one virtual display: creates it (destroying any previous one
// first), reads and switches its modes, destroys it. Created once by the
// session coordinator and used on the main queue only; the bridge does the
// platform work and keeps its own state locked. The one exception is the
// termination handler: the service forwards the bridge's report of a lost
// display to it on the bridge's queue, with one line saying why.

#include <memory>
#include <mutex>

#include "display/virtual_display_bridge.hpp"
#include "display/virtual_display_service_interface.hpp"

namespace pravex {

class VirtualDisplayService final : public VirtualDisplayServiceInterface {
public:
    // The name the display is created with.
    static constexpr std::string_view displayName = "Tessaly";

    explicit VirtualDisplayService(std::shared_ptr<VirtualDisplayBridge> bridge);
    // Destroys the live display, as destroyDisplay() does.
    ~VirtualDisplayService() override;
    VirtualDisplayService(const VirtualDisplayService&) = delete;
    VirtualDisplayService& operator=(const VirtualDisplayService&) = delete;

    std::uint32_t createDisplay(std::int64_t width, std::int64_t height, double refreshRate, bool hiDPI) override;
    void destroyDisplay() override;
    std::vector<VirtualDisplayMode> availableModes() override;
    std::optional<VirtualDisplayMode> activeMode() override;
    bool apply(const VirtualDisplayMode& mode) override;
    std::uint32_t displayID() const override { return displayID_; }
    std::string creationFailureReason() const override { return creationFailureReason_; }
    void setTerminationHandler(std::function<void(std::uint32_t, std::string)> handler) override;

    bool isDestroyingDisplay() const { return isDestroyingDisplay_; }

    // A mode from a bridge dictionary; none when a value is missing or of
    // the wrong kind.
    static std::optional<VirtualDisplayMode> modeFromDictionary(const ModeDictionary& dictionary);

private:
    std::shared_ptr<VirtualDisplayBridge> bridge_;
    std::uint32_t displayID_ = 0;
    bool isDestroyingDisplay_ = false;
    std::string creationFailureReason_;

    // Shared with the handler installed on the bridge, which may outlive the
    // service or run while it goes; emptied when the service goes.
    struct Termination {
        std::mutex mutex;
        std::function<void(std::uint32_t, std::string)> handler;
    };
    std::shared_ptr<Termination> termination_ = std::make_shared<Termination>();
};

} // namespace pravex

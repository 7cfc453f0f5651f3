#pragma once
// The sender's one virtual display: creates it (destroying any previous one
// first), reads and switches its modes, destroys it. Created once by the
// session coordinator and used on the main queue only; the bridge does the
// platform work and keeps its own state locked.

#include <memory>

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

    bool isDestroyingDisplay() const { return isDestroyingDisplay_; }

    // A mode from a bridge dictionary; none when a value is missing or of
    // the wrong kind.
    static std::optional<VirtualDisplayMode> modeFromDictionary(const ModeDictionary& dictionary);

private:
    std::shared_ptr<VirtualDisplayBridge> bridge_;
    std::uint32_t displayID_ = 0;
    bool isDestroyingDisplay_ = false;
};

} // namespace pravex

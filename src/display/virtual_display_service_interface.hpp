#pragma once
// What the session needs of the virtual display. VirtualDisplayService is
// the real one. Main queue only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/virtual_display_types.hpp"

namespace pravex {

class VirtualDisplayServiceInterface {
public:
    virtual ~VirtualDisplayServiceInterface() = default;
    // 0 on failure.
    virtual std::uint32_t createDisplay(std::int64_t width, std::int64_t height, double refreshRate, bool hiDPI) = 0;
    virtual void destroyDisplay() = 0;
    virtual std::vector<VirtualDisplayMode> availableModes() = 0;
    virtual std::optional<VirtualDisplayMode> activeMode() = 0;
    virtual bool apply(const VirtualDisplayMode& mode) = 0;
    virtual std::uint32_t displayID() const = 0;

    // Why the last createDisplay() returned 0, one line a user can act on
    // (for instance that no X server could be reached); empty after a success.
    virtual std::string creationFailureReason() const = 0;
    // Called, on any thread, when the live display went away without being
    // asked (another program removed it, the display server ended), with its
    // ID and one line saying why. Set it before creating displays.
    virtual void setTerminationHandler(std::function<void(std::uint32_t displayID, std::string reason)> handler) = 0;
};

} // namespace pravex

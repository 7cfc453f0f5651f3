#pragma once
// What the session needs of the virtual display. VirtualDisplayService is
// the real one. Main queue only.

#include <cstdint>
#include <optional>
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
};

} // namespace pravex

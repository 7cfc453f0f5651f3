#pragma once
// The layer between the virtual display service and the system's facility
// for virtual monitors. Operations take and return plain values: display IDs
// (0 means none), sizes, rates and mode dictionaries. Every operation may be
// called from any thread; the service calls them on the main queue.
//
// Failures are logged by the bridge (standard error, "[VirtualDisplayBridge] "
// lines) and reported as a 0 ID, an empty list, no dictionary or false; a
// failed create also leaves its reason for lastCreationFailure().

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pravex {

// One value of a mode dictionary: sizes are unsigned integers, "scale" and
// "refreshRate" doubles.
using ModeDictionaryValue = std::variant<std::uint64_t, double>;

// Keys: "logicalWidth", "logicalHeight", "pixelWidth", "pixelHeight" (points
// and pixels), "scale" (pixelWidth / logicalWidth) and "refreshRate" (hertz).
// A dictionary may lack keys; readers skip the incomplete ones.
using ModeDictionary = std::map<std::string, ModeDictionaryValue, std::less<>>;

class VirtualDisplayBridge {
public:
    virtual ~VirtualDisplayBridge() = default;

    // Creates a display offering width x height first, then the built-in
    // sizes, all at refreshRate (and as 2x modes too when hiDPI). 0 on failure.
    virtual std::uint32_t createVirtualDisplay(std::uint32_t width, std::uint32_t height, double refreshRate,
                                               bool hiDPI, std::string_view name) = 0;
    // Why the last createVirtualDisplay() returned 0, one line (such as "No X
    // server could be reached (DISPLAY is not set)" or what the system
    // refused); empty after a success.
    virtual std::string lastCreationFailure() const = 0;
    // Sorted: larger pixel area, then higher rate, then higher scale, then
    // smaller logical width first. Empty when the modes cannot be read.
    virtual std::vector<ModeDictionary> availableModes(std::uint32_t displayID) = 0;
    virtual std::optional<ModeDictionary> activeMode(std::uint32_t displayID) = 0;
    virtual bool applyMode(std::uint32_t displayID, std::uint32_t logicalWidth, std::uint32_t logicalHeight,
                           std::uint32_t pixelWidth, std::uint32_t pixelHeight, double refreshRate) = 0;
    // The display stays on the system for 2 s after the request.
    virtual void destroyVirtualDisplay(std::uint32_t displayID) = 0;

    // Called, on the bridge's own queue, with the ID of a live display that
    // the system removed without being asked (a user deleting the monitor,
    // the display server ending) and one line saying which of those it was.
    // Optional; set it before creating displays.
    virtual void setTerminationHandler(std::function<void(std::uint32_t displayID, std::string reason)> handler) = 0;

    // The reasons a termination is reported with.
    static constexpr std::string_view removedReason = "the virtual display was removed by another program";
    static constexpr std::string_view connectionLostReason = "the X server connection was lost";
};

} // namespace pravex

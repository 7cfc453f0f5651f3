#pragma once
// What XDamage says changed on the screen. The server notifies once when the
// screen's damage goes from empty to not empty; takeChangesWithin() then
// reads the damaged parts and empties the damage, which re-arms the
// notification. So each change is told once: whoever looks must remember it
// until it has been dealt with.
//
// Used on the capture thread, which polls the connection's events and hands
// them to handleEvent(). The Connection must outlive the tracker.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "media/x11/row_bands.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"

namespace pravex::x11 {

class DamageTracker {
public:
    // Needs DAMAGE and XFIXES (for the region it reads the parts into).
    // Fails with missingExtension.
    static Result<std::unique_ptr<DamageTracker>> create(const Connection& connection);
    ~DamageTracker();
    DamageTracker(const DamageTracker&) = delete;
    DamageTracker& operator=(const DamageTracker&) = delete;

    // True when the event was a damage notification (it is then used up).
    bool handleEvent(const xcb_generic_event_t& event);
    // The rows of area (counted from its top) in which something changed
    // since the last look; empty when nothing did. Asks the server only
    // after a notification; empties the damage it read.
    RowBands takeChangesWithin(const Rect& area);

    struct Token {};
    DamageTracker(Token, const Connection& connection) : connection_(connection) {}

private:
    const Connection& connection_;
    std::uint32_t damage_ = 0;
    std::uint32_t parts_ = 0; // an XFixes region
    std::uint8_t eventBase_ = 0;
    // A notification came since the last look. True at first: what was
    // damaged before we watched is unknown.
    bool notified_ = true;
};

} // namespace pravex::x11

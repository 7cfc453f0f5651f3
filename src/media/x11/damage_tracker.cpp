/*
 * Turns X DAMAGE notifications into the rows of an area that have to be read again. create() sets
 * up one damage object on the root window and one XFIXES region, handleEvent() only raises a flag,
 * and takeChangesWithin() does the round trip: it moves the server's damage into the region,
 * fetches the rectangles and cuts them down to rows.
 */
#include "media/x11/damage_tracker.hpp"

#include <algorithm>

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <fmt/format.h>

#include "x11/reply.hpp"
#include "x11/x11_error.hpp"

namespace pravex::x11 {

Result<std::unique_ptr<DamageTracker>> DamageTracker::create(const Connection& connection) {
    xcb_connection_t* c = connection.get();
    const auto missing = [&connection] {
        return makeError(X11ErrorCode::missingExtension,
                         fmt::format("The X server on display {} lacks DAMAGE or XFIXES", connection.shownName()));
    };
    if (!connection.hasExtension(xcb_damage_id) || !connection.hasExtension(xcb_xfixes_id)) return missing();
    // XFIXES must be announced before DAMAGE is used.
    auto fixesVersion = waitReply(xcb_xfixes_query_version_reply, c, xcb_xfixes_query_version(c, 4, 0));
    auto damageVersion = waitReply(xcb_damage_query_version_reply, c, xcb_damage_query_version(c, 1, 1));
    // A version query that gets no reply is reported as missingExtension too.
    if (!fixesVersion.reply || !damageVersion.reply) return missing();

    auto tracker = std::make_unique<DamageTracker>(Token{}, connection);
    tracker->eventBase_ = connection.firstEvent(xcb_damage_id);
    tracker->damage_ = xcb_generate_id(c);
    xcb_damage_create(c, tracker->damage_, connection.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    tracker->parts_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, tracker->parts_, 0, nullptr);
    return tracker;
}

DamageTracker::~DamageTracker() {
    if (connection_.hasFailed()) return;
    xcb_connection_t* c = connection_.get();
    xcb_damage_destroy(c, damage_);
    xcb_xfixes_destroy_region(c, parts_);
}

bool DamageTracker::handleEvent(const xcb_generic_event_t& event) {
    // The top bit marks events that a client sent with SendEvent, so it is masked off before
    // comparing.
    if ((event.response_type & 0x7f) != eventBase_ + XCB_DAMAGE_NOTIFY) return false;
    notified_ = true;
    return true;
}

RowBands DamageTracker::takeChangesWithin(const Rect& area) {
    RowBands rows;
    if (!notified_) return rows;
    notified_ = false;
    xcb_connection_t* c = connection_.get();
    // This must come before the fetch: it moves all damage of the root window into parts_ and
    // leaves the damage empty. Damage outside area is used up as well and will not be told again.
    xcb_damage_subtract(c, damage_, XCB_NONE, parts_);
    auto region = waitReply(xcb_xfixes_fetch_region_reply, c, xcb_xfixes_fetch_region(c, parts_));
    // Without the parts, assume the whole area changed.
    if (!region.reply) return RowBands::all(area.height);
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.reply.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(region.reply.get());
    for (int i = 0; i < count; ++i) {
        const Rect part{rects[i].x, rects[i].y, rects[i].width, rects[i].height};
        if (!area.intersects(part)) continue;
        // Clips to the area and counts from its top: for an area at y 1080, 1080 high, a part at y
        // 1000, 200 high, gives rows 0 to 120.
        rows.add(std::max(part.y, area.y) - area.y, std::min(part.y + part.height, area.y + area.height) - area.y);
    }
    return rows;
}

} // namespace pravex::x11

#pragma once
// The pointer as the screen shows it, for drawing into captured frames:
// XFixes GetCursorImage gives its picture, place and serial (the serial
// changes with the picture). Used on the capture thread only; needs XFIXES
// (announced by the damage tracker); the Connection must outlive it.

#include <xcb/xfixes.h>

#include <cstdint>
#include <optional>

#include "media/x11/row_bands.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"
#include "x11/reply.hpp"

namespace pravex::x11 {

class PointerPicture {
public:
    explicit PointerPicture(const Connection& connection) : connection_(connection) {}

    // Fetches the pointer; true when it moved or changed picture over area
    // (where it is now or where it was).
    bool update(const Rect& area);
    // Draws the last fetched pointer into a BGRX image of area; returns the
    // rows it may have covered, counted from the area's top.
    RowBand drawInto(std::uint8_t* image, std::int64_t bytesPerRow, const Rect& area) const;

private:
    struct State {
        int x = 0; // top-left corner, root coordinates
        int y = 0;
        std::uint32_t serial = 0;
        friend bool operator==(const State&, const State&) = default;
    };

    const Connection& connection_;
    Reply<xcb_xfixes_get_cursor_image_reply_t> picture_;
    std::optional<State> last_;
};

} // namespace pravex::x11

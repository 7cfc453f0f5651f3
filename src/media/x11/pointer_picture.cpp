/*
 * Fetches the pointer's picture and blends it into captured images. update() replaces the stored
 * picture and drawInto() uses whatever was stored last, so update() has to come first. After a
 * failed fetch there is no picture and nothing is drawn.
 */
#include "media/x11/pointer_picture.hpp"

#include <algorithm>

#include "media/x11/cursor_overlay.hpp"

namespace pravex::x11 {

bool PointerPicture::update(const Rect& area) {
    xcb_connection_t* c = connection_.get();
    picture_ = waitReply(xcb_xfixes_get_cursor_image_reply, c, xcb_xfixes_get_cursor_image(c)).reply;
    if (!picture_) return false;
    // The server reports the hot spot's position; subtracting its offset gives the picture's
    // corner, so x 500 with xhot 4 gives 496.
    const State now{picture_->x - picture_->xhot, picture_->y - picture_->yhot, picture_->cursor_serial};
    const bool changed = !last_ || !(*last_ == now);
    bool overArea = area.intersects(Rect{now.x, now.y, picture_->width, picture_->height});
    if (last_) overArea = overArea || area.intersects(Rect{last_->x, last_->y, picture_->width, picture_->height});
    last_ = now;
    return changed && overArea;
}

RowBand PointerPicture::drawInto(std::uint8_t* image, std::int64_t bytesPerRow, const Rect& area) const {
    if (!picture_) return {};
    CursorPicture picture{xcb_xfixes_get_cursor_image_cursor_image(picture_.get()), picture_->width, picture_->height,
                          picture_->x - picture_->xhot - area.x, picture_->y - picture_->yhot - area.y};
    drawCursor(image, bytesPerRow, area.width, area.height, picture);
    // A picture at top -5, 24 rows high, gives rows 0 to 19; one wholly outside gives an empty
    // band.
    return {std::clamp(picture.top, 0, area.height), std::clamp(picture.top + picture.height, 0, area.height)};
}

} // namespace pravex::x11

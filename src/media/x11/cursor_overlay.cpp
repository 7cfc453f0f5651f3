/*
 * Clips the pointer picture to the image, then blends it in place pixel by pixel, leaving the
 * image's fourth byte untouched.
 */
#include "media/x11/cursor_overlay.hpp"

#include <algorithm>

namespace pravex::x11 {

void drawCursor(std::uint8_t* image, std::int64_t bytesPerRow, int width, int height, const CursorPicture& cursor) {
    if (!cursor.argb || cursor.width <= 0 || cursor.height <= 0) return;
    const int x0 = std::max(cursor.left, 0);
    const int y0 = std::max(cursor.top, 0);
    // Added in 64 bits so that the sum cannot overflow. A pointer wholly outside gives an end at
    // or before the start, and no loop runs.
    const int x1 = std::min<long long>(static_cast<long long>(cursor.left) + cursor.width, width);
    const int y1 = std::min<long long>(static_cast<long long>(cursor.top) + cursor.height, height);
    for (int y = y0; y < y1; ++y) {
        const std::uint32_t* src = cursor.argb + static_cast<std::int64_t>(y - cursor.top) * cursor.width;
        std::uint8_t* dst = image + y * bytesPerRow;
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t px = src[x - cursor.left];
            const unsigned alpha = px >> 24;
            if (alpha == 0) continue;
            // Adding 127 rounds to nearest: alpha 128 keeps 127, so red 64 over 200 gives 64 +
            // 25527 / 255 = 164. The cap at 255 stops a colour larger than its alpha from
            // wrapping.
            const unsigned keep = 255 - alpha;
            std::uint8_t* d = dst + 4 * x;
            // Premultiplied: colour + background * (1 - alpha).
            d[0] = static_cast<std::uint8_t>(std::min(255u, (px & 0xff) + (d[0] * keep + 127) / 255));
            d[1] = static_cast<std::uint8_t>(std::min(255u, ((px >> 8) & 0xff) + (d[1] * keep + 127) / 255));
            d[2] = static_cast<std::uint8_t>(std::min(255u, ((px >> 16) & 0xff) + (d[2] * keep + 127) / 255));
        }
    }
}

} // namespace pravex::x11

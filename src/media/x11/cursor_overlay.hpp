#pragma once
// Draws the pointer picture into a captured BGRX image, the way the screen
// shows it. Pure function.

#include <cstdint>

namespace pravex::x11 {

struct CursorPicture {
    const std::uint32_t* argb = nullptr; // premultiplied, row after row, no padding
    int width = 0;
    int height = 0;
    int left = 0; // top-left corner in the image's coordinates; may be outside
    int top = 0;
};

// Blends the picture over image (BGRX, 4 bytes a pixel); the parts outside
// the image are left out.
void drawCursor(std::uint8_t* image, std::int64_t bytesPerRow, int width, int height, const CursorPicture& cursor);

} // namespace pravex::x11

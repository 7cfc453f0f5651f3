/*
 * Computes two test pictures from position, size and frame number alone and writes them as BGRX
 * rows. pixel() and blocksPixel() each decide the colour of one dot, both take their moving part
 * from bar(), and store() puts the result into memory. render() goes through renderRows(), which
 * calculates a bar row once and copies it to the others. Nothing is kept between calls, so a range
 * of rows can be redrawn by itself.
 */
#include "pattern_image.hpp"

#include <algorithm>
#include <cstring>

namespace pravex::pattern {

namespace {

constexpr std::uint32_t kBars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x000000};

// A fixed scramble, so that the "text" looks irregular but never changes.
std::uint32_t hash(std::uint32_t v) {
    // Each xor-shift and each multiplication by an odd constant can be undone, so two different
    // inputs never give the same 32-bit result.
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

std::uint32_t bar(int x, int width, std::uint64_t frame) {
    // Below 8 pixels of width the division gives 0, so 1 is used to keep the division below valid.
    const int barWidth = width / 8 > 0 ? width / 8 : 1;
    // The bars slide left by 8 pixels a frame. At width 640 a bar is 80 wide: in frame 10, x = 0
    // samples position 80, the second colour, and after 80 frames the picture repeats.
    const std::uint64_t shifted = static_cast<std::uint64_t>(x) + frame * 8;
    return kBars[(shifted / static_cast<std::uint64_t>(barWidth)) % 8];
}

// Low byte first: 0xff8000 is stored as 00 80 ff 00.
void store(std::uint8_t* bgrx, std::uint32_t rgb) {
    bgrx[0] = static_cast<std::uint8_t>(rgb);
    bgrx[1] = static_cast<std::uint8_t>(rgb >> 8);
    bgrx[2] = static_cast<std::uint8_t>(rgb >> 16);
    bgrx[3] = 0;
}

} // namespace

// The second quarter-height band: height 720 gives rows 90 to 270, with 270 excluded.
RowSpan movingRows(int height) { return {height / 8, height * 3 / 8}; }

std::uint32_t pixel(int x, int y, int width, int height, std::uint64_t frame) {
    const auto [barsTop, barsBottom] = movingRows(height);
    const int textTop = height * 5 / 8;
    const int textBottom = height * 7 / 8;
    if (y >= barsTop && y < barsBottom) return bar(x, width, frame);
    if (y >= textTop && y < textBottom) {
        // Glyph cells of 8x12 pixels with 6x9 ink boxes split in 2x3 dots.
        const int cellX = x / 8;
        const int cellY = (y - textTop) / 12;
        const int inX = x % 8;
        const int inY = (y - textTop) % 12;
        if (inX >= 6 || inY >= 9) return 0xf0f0f0;
        // Dots are numbered 0 to 5, left to right and then down, and each picks one bit of the
        // glyph: inX 4 and inY 7 give 2 * 2 + 1 = 5.
        const int dot = (inY / 3) * 2 + inX / 3;
        // Factor 977 keeps the cell numbers of neighbouring lines apart while a line has at most
        // 977 cells, which is 7816 pixels.
        const std::uint32_t glyph = hash(static_cast<std::uint32_t>(cellY * 977 + cellX));
        if (glyph % 7 == 0) return 0xf0f0f0; // a space
        return (glyph >> dot) & 1 ? 0x101010 : 0xf0f0f0;
    }
    // 32-pixel checkerboard, black and white.
    return ((x / 32) + (y / 32)) % 2 == 0 ? 0xffffff : 0x000000;
}

void render(std::uint8_t* bgrx, std::int64_t bytesPerRow, int width, int height, std::uint64_t frame) {
    renderRows(bgrx, bytesPerRow, width, height, frame, {0, height});
}

void renderRows(std::uint8_t* bgrx, std::int64_t bytesPerRow, int width, int height, std::uint64_t frame,
                RowSpan span) {
    // Every row of the bars is the same: computed once and copied, so that
    // drawing at 60 frames a second costs the benchmarks' machine little.
    const RowSpan bars = movingRows(height);
    const std::uint8_t* barRow = nullptr;
    for (int y = std::max(span.first, 0); y < std::min(span.end, height); ++y) {
        std::uint8_t* row = bgrx + y * bytesPerRow;
        const bool inBars = y >= bars.first && y < bars.end;
        if (inBars && barRow != nullptr) {
            std::memcpy(row, barRow, static_cast<std::size_t>(width) * 4);
            continue;
        }
        for (int x = 0; x < width; ++x) {
            store(row + 4 * x, pixel(x, y, width, height, frame));
        }
        // Remembers the first bar row drawn in this call, not the first of the band, so a span
        // that begins inside the band works too.
        if (inBars) barRow = row;
    }
}

int blocksBandTop(int height) { return height * 3 / 4; }

std::uint32_t blocksPixel(int x, int y, int width, int height, std::uint64_t frame) {
    const int bandTop = blocksBandTop(height);
    if (y >= bandTop) return bar(x, width, frame);
    // At 640 x 720 the blocks end at row 540: x = 330 gives column 2, y = 300 gives row 1, so
    // entry 6.
    const int column = std::min(3, x * 4 / std::max(width, 1));
    const int row = std::min(1, y * 2 / std::max(bandTop, 1));
    return kBlockColours[row * 4 + column];
}

void renderBlocks(std::uint8_t* bgrx, std::int64_t bytesPerRow, int width, int height, std::uint64_t frame,
                  int firstRow, int endRow) {
    for (int y = std::max(firstRow, 0); y < std::min(endRow, height); ++y) {
        // Rows are addressed from row 0 of the image, so bgrx must not be advanced to firstRow.
        std::uint8_t* row = bgrx + y * bytesPerRow;
        for (int x = 0; x < width; ++x)
            store(row + 4 * x, blocksPixel(x, y, width, height, frame));
    }
}

} // namespace pravex::pattern

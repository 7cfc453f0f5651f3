/*
 * Turns a microsecond count into 64 black or white blocks and back. drawTimeCode() and
 * readTimeCode() share one layout: 48 bits of count above 16 bits of check, highest bit first, row
 * by row from the top left. The drawing does no bounds check, so the caller needs a place that
 * fits, as timeCodePlace() gives. expandTimeCode() afterwards restores the upper bits that the
 * 48-bit count leaves out.
 */
#include "time_code.hpp"

#include <algorithm>

#include "pattern_image.hpp"

namespace pravex::pattern {

namespace {

// Drawer and reader both compute this, so a changed constant makes codes drawn by an older build
// unreadable.
std::uint64_t check(std::uint64_t value) {
    std::uint64_t h = value * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return h & 0xffff;
}

std::uint64_t word(std::uint64_t microseconds) {
    // Masked before the shift, so that 48 + 16 bits exactly fill the word and the check covers
    // just the value the reader gets back.
    const std::uint64_t value = microseconds & kTimeCodeMask;
    return (value << 16) | check(value);
}

} // namespace

std::optional<TimeCodePlace> timeCodePlace(int width, int height) {
    const RowSpan band = movingRows(height);
    const TimeCodePlace place{kTimeCodeBlock, band.first};
    // Needs a width of at least 272 (16 + 256). At height 256 the band is rows 32 to 96, which the
    // 64 rows of the code fill exactly.
    if (place.x + kTimeCodeWidth > width || place.y + kTimeCodeHeight > band.end) return std::nullopt;
    return place;
}

void drawTimeCode(std::uint8_t* bgrx, std::int64_t bytesPerRow, TimeCodePlace place, std::uint64_t microseconds) {
    const std::uint64_t bits = word(microseconds);
    for (int row = 0; row < kTimeCodeHeight; ++row) {
        std::uint8_t* line = bgrx + static_cast<std::int64_t>(place.y + row) * bytesPerRow + place.x * 4;
        for (int column = 0; column < kTimeCodeWidth; ++column) {
            // Row 20, column 40 lies in block 1 * 16 + 2 = 18, which shows bit 63 - 18 = 45 of the
            // word.
            const int bit = (row / kTimeCodeBlock) * kTimeCodeColumns + column / kTimeCodeBlock;
            const std::uint8_t level = (bits >> (63 - bit)) & 1 ? 0xff : 0x00;
            line[4 * column + 0] = level;
            line[4 * column + 1] = level;
            line[4 * column + 2] = level;
            line[4 * column + 3] = 0;
        }
    }
}

std::optional<std::uint64_t> readTimeCode(const std::uint8_t* luma, std::int64_t bytesPerRow, int width, int height,
                                          TimeCodePlace place, double scale) {
    // Each block's middle half, in the luma's pixels; at least one pixel.
    const auto at = [scale](double drawn) { return static_cast<int>(drawn * scale); };
    const int left = at(place.x);
    const int top = at(place.y);
    if (scale <= 0 || left < 0 || top < 0 || at(place.x + kTimeCodeWidth) > width ||
        at(place.y + kTimeCodeHeight) > height) {
        return std::nullopt;
    }
    std::uint64_t bits = 0;
    constexpr double kMargin = kTimeCodeBlock / 4.0;
    for (int bit = 0; bit < 64; ++bit) {
        const double bx = place.x + (bit % kTimeCodeColumns) * kTimeCodeBlock;
        const double by = place.y + (bit / kTimeCodeColumns) * kTimeCodeBlock;
        // At scale 1 this samples pixels 4 to 11 of a block's 16 each way; at scale 0.5, a block
        // drawn at x = 16 is read from 10 to 13.
        const int x0 = at(bx + kMargin);
        const int y0 = at(by + kMargin);
        // Without the minimum of one pixel, a strongly shrunk block would have an empty range and
        // read as black.
        const int x1 = std::max(at(bx + kTimeCodeBlock - kMargin), x0 + 1);
        const int y1 = std::max(at(by + kTimeCodeBlock - kMargin), y0 + 1);
        int sum = 0;
        int count = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                sum += luma[static_cast<std::int64_t>(y) * bytesPerRow + x];
                ++count;
            }
        }
        // Compares the average with 128 without dividing; exactly 128 counts as black. After 64
        // shifts the first block read is the highest bit, as it was drawn.
        bits = (bits << 1) | (sum > 128 * count ? 1u : 0u);
    }
    const std::uint64_t value = bits >> 16;
    if ((bits & 0xffff) != check(value)) return std::nullopt;
    return value;
}

std::uint64_t expandTimeCode(std::uint64_t code, std::uint64_t referenceMicroseconds) {
    constexpr std::uint64_t span = kTimeCodeMask + 1;
    std::uint64_t full = (referenceMicroseconds & ~kTimeCodeMask) | (code & kTimeCodeMask);
    // The candidate borrows the reference's upper bits and moves one span if it is over half a
    // span away. With a span of 100 for illustration, reference 205 and code 98 give 298, then
    // 198. The second test keeps the subtraction from wrapping below zero.
    if (full > referenceMicroseconds + span / 2 && full >= span)
        full -= span;
    else if (full + span / 2 < referenceMicroseconds)
        full += span;
    return full;
}

} // namespace pravex::pattern

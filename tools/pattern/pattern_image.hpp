#pragma once
// The picture pravex-pattern draws: a checkerboard, a band of colour bars
// that slides sideways with the frame number, and rows of text-like blocks.
// A pure function of position, size and frame, so that a test can compute
// exactly what a window shows.

#include <cstdint>

namespace pravex::pattern {

// One pixel as 0x00RRGGBB.
std::uint32_t pixel(int x, int y, int width, int height, std::uint64_t frame);

// Fills a BGRX image (4 bytes a pixel, blue first) of width x height.
void render(std::uint8_t* bgrx, std::int64_t bytesPerRow, int width, int height, std::uint64_t frame);

// The rows [first, end) of the band that moves with the frame; every other
// row is the same in every frame.
struct RowSpan {
    int first = 0;
    int end = 0;
};
RowSpan movingRows(int height);

// Fills rows [span.first, span.end) of a BGRX image of width x height;
// bgrx points at row 0.
void renderRows(std::uint8_t* bgrx, std::int64_t bytesPerRow, int width, int height, std::uint64_t frame, RowSpan span);

// The block picture: solid colour blocks in 4 columns and 2 rows over the
// top three quarters, so that a test can tell where a window landed and
// whether its colours survived; under them a band of the sliding colour bars,
// so that the screen keeps changing. Only rows from blocksBandTop(height)
// down depend on the frame.
inline constexpr std::uint32_t kBlockColours[8] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00,
                                                   0xff00ff, 0x00ffff, 0xffffff, 0x808080};
int blocksBandTop(int height);
std::uint32_t blocksPixel(int x, int y, int width, int height, std::uint64_t frame);

// Fills rows [firstRow, endRow) of a BGRX image with the block picture.
void renderBlocks(std::uint8_t* bgrx, std::int64_t bytesPerRow, int width, int height, std::uint64_t frame,
                  int firstRow, int endRow);

} // namespace pravex::pattern

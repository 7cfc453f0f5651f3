#pragma once
// BGRX (the byte order of a 24-bit X visual on a little-endian machine) to
// NV12 with the BT.709 matrix in limited (video) range: luma 16..235, chroma
// 16..240 centred on 128, one chroma pair per 2x2 block from the block's
// average. Pure functions, callable from any thread.

#include <cstdint>

namespace pravex::x11 {

struct BgrxImage {
    const std::uint8_t* data = nullptr;
    std::int64_t bytesPerRow = 0;
    int width = 0;
    int height = 0;
};

struct Nv12Image {
    std::uint8_t* luma = nullptr;
    std::int64_t lumaBytesPerRow = 0;
    std::uint8_t* chroma = nullptr; // interleaved Cb, Cr
    std::int64_t chromaBytesPerRow = 0;
    int width = 0;
    int height = 0;
};

// Converts the top-left destination-sized part of source; source must be at
// least as large as destination in both directions. Odd sizes are allowed:
// the last chroma column or row then averages the pixels that exist.
void convertBgrxToNv12(const BgrxImage& source, const Nv12Image& destination);

// One pixel, for tests and reference checks.
std::uint8_t bt709LimitedLuma(std::uint8_t r, std::uint8_t g, std::uint8_t b);
std::uint8_t bt709LimitedCb(int sumR, int sumG, int sumB); // sums of four pixels
std::uint8_t bt709LimitedCr(int sumR, int sumG, int sumB);

} // namespace pravex::x11

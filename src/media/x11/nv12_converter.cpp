#include "media/x11/nv12_converter.hpp"

#include <algorithm>
#include <cstring>

namespace pravex::x11 {

namespace {

// BT.709 coefficients scaled by 2^14 and by the limited-range spans (219/255
// for luma, 224/255 for chroma). The chroma rows sum to zero so that grey
// stays exactly at 128.
constexpr int kYR = 2991, kYG = 10064, kYB = 1016;
constexpr int kCbR = -1649, kCbG = -5547, kCbB = 7196;
constexpr int kCrR = 7196, kCrG = -6536, kCrB = -660;
constexpr int kLumaBias = (16 << 14) + (1 << 13);
// Chroma works on sums of four pixels: two more bits of scale.
constexpr int kChromaBias = (128 << 16) + (1 << 15);

inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Written as plain 32-bit lane arithmetic so that the compiler turns both
// loops into vector code; an AVX2 copy is picked at load time where the
// processor has it. That choice runs while the program is being loaded,
// before ThreadSanitizer's runtime is up, and crashes under it: the
// ThreadSanitizer build keeps the plain copy.
#if defined(__SANITIZE_THREAD__)
#define PRAVEX_VECTOR_CLONES
#else
#define PRAVEX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

PRAVEX_VECTOR_CLONES void lumaRow(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, int width) {
    for (int x = 0; x < width; ++x) {
        std::uint32_t px = load32(src + 4 * x);
        int b = static_cast<int>(px & 0xff);
        int g = static_cast<int>((px >> 8) & 0xff);
        int r = static_cast<int>((px >> 16) & 0xff);
        dst[x] = static_cast<std::uint8_t>((kYR * r + kYG * g + kYB * b + kLumaBias) >> 14);
    }
}

PRAVEX_VECTOR_CLONES void chromaRow(const std::uint8_t* __restrict row0, const std::uint8_t* __restrict row1,
                                    std::uint8_t* __restrict dst, int pairs) {
    for (int cx = 0; cx < pairs; ++cx) {
        std::uint32_t a = load32(row0 + 8 * cx);
        std::uint32_t b = load32(row0 + 8 * cx + 4);
        std::uint32_t c = load32(row1 + 8 * cx);
        std::uint32_t d = load32(row1 + 8 * cx + 4);
        int sb = static_cast<int>((a & 0xff) + (b & 0xff) + (c & 0xff) + (d & 0xff));
        int sg = static_cast<int>(((a >> 8) & 0xff) + ((b >> 8) & 0xff) + ((c >> 8) & 0xff) + ((d >> 8) & 0xff));
        int sr = static_cast<int>(((a >> 16) & 0xff) + ((b >> 16) & 0xff) + ((c >> 16) & 0xff) + ((d >> 16) & 0xff));
        dst[2 * cx] = static_cast<std::uint8_t>((kCbR * sr + kCbG * sg + kCbB * sb + kChromaBias) >> 16);
        dst[2 * cx + 1] = static_cast<std::uint8_t>((kCrR * sr + kCrG * sg + kCrB * sb + kChromaBias) >> 16);
    }
}

} // namespace

std::uint8_t bt709LimitedLuma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((kYR * r + kYG * g + kYB * b + kLumaBias) >> 14);
}
std::uint8_t bt709LimitedCb(int sumR, int sumG, int sumB) {
    return static_cast<std::uint8_t>((kCbR * sumR + kCbG * sumG + kCbB * sumB + kChromaBias) >> 16);
}
std::uint8_t bt709LimitedCr(int sumR, int sumG, int sumB) {
    return static_cast<std::uint8_t>((kCrR * sumR + kCrG * sumG + kCrB * sumB + kChromaBias) >> 16);
}

void convertBgrxToNv12(const BgrxImage& source, const Nv12Image& destination) {
    const int width = std::min(destination.width, source.width);
    const int height = std::min(destination.height, source.height);
    if (width <= 0 || height <= 0) return;

    for (int y = 0; y < height; ++y) {
        lumaRow(source.data + y * source.bytesPerRow, destination.luma + y * destination.lumaBytesPerRow, width);
    }

    const int pairs = width / 2;
    for (int cy = 0; cy < (height + 1) / 2; ++cy) {
        const std::uint8_t* row0 = source.data + 2 * cy * source.bytesPerRow;
        // An odd last row pairs with itself.
        const std::uint8_t* row1 = 2 * cy + 1 < height ? row0 + source.bytesPerRow : row0;
        std::uint8_t* dst = destination.chroma + cy * destination.chromaBytesPerRow;
        chromaRow(row0, row1, dst, pairs);
        if (width % 2 != 0) {
            // An odd last column: its pixels count twice.
            const std::uint8_t* p0 = row0 + 4 * (width - 1);
            const std::uint8_t* p1 = row1 + 4 * (width - 1);
            int sb = 2 * (p0[0] + p1[0]);
            int sg = 2 * (p0[1] + p1[1]);
            int sr = 2 * (p0[2] + p1[2]);
            dst[2 * pairs] = bt709LimitedCb(sr, sg, sb);
            dst[2 * pairs + 1] = bt709LimitedCr(sr, sg, sb);
        }
    }
}

} // namespace pravex::x11

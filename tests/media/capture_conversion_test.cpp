/*
 * Pixels painted by hand go through the BGRX to NV12 converters, the cursor blend and the buffer
 * pool, and the results are compared with numbers worked out here. A conversion test fills a
 * Picture, lends it out through image(), lets the converter write into a Planes and reads single
 * samples back. The project's own converter is held to the BT.709 formulas below and then serves
 * as the yardstick for the swscale one. The pool tests instead follow who still holds a buffer, so
 * the order of their acquire and reset calls is the test itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "media/x11/cursor_overlay.hpp"
#include "media/x11/nv12_buffer_pool.hpp"
#include "media/x11/nv12_converter.hpp"
#include "media/x11/swscale_converter.hpp"

namespace pravex::x11 {
namespace {

// Fills the planes before a conversion, so a byte outside the picture that no longer has this
// value betrays a stray write.
constexpr std::uint8_t kGuard = 0xa5;

// A BGRX picture with padded rows.
struct Picture {
    int width;
    int height;
    std::int64_t stride;
    std::vector<std::uint8_t> bytes;

    // Members are initialised in the order they are declared, so stride has to stay ahead of
    // bytes, whose size depends on it. A 6x4 picture gets rows of 6 * 4 + 12 = 36 bytes and 144
    // bytes in total.
    Picture(int w, int h, std::int64_t padding = 12)
        : width(w), height(h), stride(w * 4 + padding), bytes(static_cast<std::size_t>(stride * h), 0) {}
    void set(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        std::uint8_t* p = &bytes[static_cast<std::size_t>(y * stride + x * 4)];
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0;
    }
    const std::uint8_t* at(int x, int y) const { return &bytes[static_cast<std::size_t>(y * stride + x * 4)]; }
    // Points into bytes without copying, so the Picture must outlive the call that uses the image.
    BgrxImage image() const { return BgrxImage{bytes.data(), stride, width, height}; }
};

// NV12 planes with padded rows and guard bytes around what may be written.
struct Planes {
    int width;
    int height;
    std::int64_t lumaStride;
    std::int64_t chromaStride;
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;

    // Chroma sizes round up so that an odd last column or row still has a sample. For 7x5 the luma
    // stride is 23 and the chroma stride 2 * 4 + 16 = 24, with 5 + 1 luma rows and 3 + 1 chroma
    // rows; the extra row in each plane is guard.
    Planes(int w, int h)
        : width(w), height(h), lumaStride(w + 16), chromaStride(2 * ((w + 1) / 2) + 16),
          luma(static_cast<std::size_t>(lumaStride * (h + 1)), kGuard),
          chroma(static_cast<std::size_t>(chromaStride * ((h + 1) / 2 + 1)), kGuard) {}
    Nv12Image image() { return Nv12Image{luma.data(), lumaStride, chroma.data(), chromaStride, width, height}; }
    int y(int x, int row) const { return luma[static_cast<std::size_t>(row * lumaStride + x)]; }
    // Cb and Cr alternate in one plane, two bytes per 2x2 block: block 1 of a row has Cb at byte 2
    // and Cr at byte 3.
    int cb(int cx, int cy) const { return chroma[static_cast<std::size_t>(cy * chromaStride + 2 * cx)]; }
    int cr(int cx, int cy) const { return chroma[static_cast<std::size_t>(cy * chromaStride + 2 * cx + 1)]; }
    // Every byte outside the written area still holds the guard.
    bool guardsIntact() const {
        for (int row = 0; row <= height; ++row) {
            // Picture rows are checked from their padding on, the extra row from its start. With
            // 7x5 that is bytes 7 to 22 of rows 0 to 4 and bytes 0 to 22 of row 5.
            for (std::int64_t x = row < height ? width : 0; x < lumaStride; ++x) {
                if (luma[static_cast<std::size_t>(row * lumaStride + x)] != kGuard) return false;
            }
        }
        const int chromaRows = (height + 1) / 2;
        // Rounded up to whole pairs: a width of 7 allows 8 bytes, so the last column's Cb and Cr
        // do not count as stray writes.
        const int chromaBytes = 2 * ((width + 1) / 2);
        for (int row = 0; row <= chromaRows; ++row) {
            for (std::int64_t x = row < chromaRows ? chromaBytes : 0; x < chromaStride; ++x) {
                if (chroma[static_cast<std::size_t>(row * chromaStride + x)] != kGuard) return false;
            }
        }
        return true;
    }
};

// BT.709, limited range, in double precision.
double refY(double r, double g, double b) { return 16 + 219 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255; }
// 1.8556 is 2 * (1 - 0.0722), which makes the three weights add up to zero: a grey gives exactly
// 128 and pure blue reaches the upper limit, 128 + 112 = 240. In refCr, 1.5748 = 2 * (1 - 0.2126)
// does the same for red.
double refCb(double r, double g, double b) {
    return 128 + 224 * (-0.2126 / 1.8556 * r - 0.7152 / 1.8556 * g + 0.5 * b) / 255;
}
double refCr(double r, double g, double b) {
    return 128 + 224 * (0.5 * r - 0.7152 / 1.5748 * g - 0.0722 / 1.5748 * b) / 255;
}

// The expected values are the formulas above rounded to the nearest integer: red has a luma of 16
// + 219 * 0.2126 = 62.56, hence 63.
struct ColourCase {
    const char* name;
    std::uint8_t r, g, b;
    int y, cb, cr;
};

class UniformColourTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(UniformColourTest, UsesTheBt709MatrixInVideoRange) {
    const ColourCase& c = GetParam();
    Picture picture(6, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            picture.set(x, y, c.r, c.g, c.b);
    Planes planes(6, 4);
    // A single colour makes each block average equal to its pixels, so the matrix and its rounding
    // are tested without the averaging and can be compared exactly.
    convertBgrxToNv12(picture.image(), planes.image());
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            ASSERT_EQ(planes.y(x, y), c.y) << x << "," << y;
    for (int cy = 0; cy < 2; ++cy) {
        for (int cx = 0; cx < 3; ++cx) {
            EXPECT_EQ(planes.cb(cx, cy), c.cb);
            EXPECT_EQ(planes.cr(cx, cy), c.cr);
        }
    }
    EXPECT_TRUE(planes.guardsIntact());
}

// BT.601 would give red a luma of 81 and green 145.
INSTANTIATE_TEST_SUITE_P(
    Primaries, UniformColourTest,
    ::testing::Values(ColourCase{"Black", 0, 0, 0, 16, 128, 128}, ColourCase{"White", 255, 255, 255, 235, 128, 128},
                      ColourCase{"Grey", 128, 128, 128, 126, 128, 128}, ColourCase{"Red", 255, 0, 0, 63, 102, 240},
                      ColourCase{"Green", 0, 255, 0, 173, 42, 26}, ColourCase{"Blue", 0, 0, 255, 32, 240, 118}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return info.param.name; });

TEST(Nv12Conversion, MatchesTheReferenceForEveryPixelIncludingOddEdges) {
    for (auto [w, h] : {std::pair{8, 6}, std::pair{7, 5}, std::pair{1, 1}, std::pair{3, 2}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        Picture picture(w, h);
        std::uint32_t seed = 12345;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Unsigned arithmetic wraps by definition, so the fixed seed gives the same
                // picture on each run. The lowest byte is left out of the colours because it is
                // the least random part of such a generator.
                seed = seed * 1103515245u + 12345u;
                picture.set(x, y, static_cast<std::uint8_t>(seed >> 8), static_cast<std::uint8_t>(seed >> 16),
                            static_cast<std::uint8_t>(seed >> 24));
            }
        }
        Planes planes(w, h);
        convertBgrxToNv12(picture.image(), planes.image());

        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* p = picture.at(x, y);
                // Rounding to an integer can already cost 0.5, which leaves 0.25 for the
                // converter's own arithmetic.
                EXPECT_NEAR(planes.y(x, y), refY(p[2], p[1], p[0]), 0.75) << x << "," << y;
            }
        }
        for (int cy = 0; cy < (h + 1) / 2; ++cy) {
            for (int cx = 0; cx < (w + 1) / 2; ++cx) {
                // The block average over the pixels that exist.
                double r = 0, g = 0, b = 0;
                int n = 0;
                // In the 7x5 picture the corner block holds one pixel and the other blocks on the
                // right and bottom edges hold two. A block starts inside the picture, so n is at
                // least 1 when it divides the sums.
                for (int y = 2 * cy; y < std::min(2 * cy + 2, h); ++y) {
                    for (int x = 2 * cx; x < std::min(2 * cx + 2, w); ++x) {
                        const std::uint8_t* p = picture.at(x, y);
                        r += p[2];
                        g += p[1];
                        b += p[0];
                        ++n;
                    }
                }
                EXPECT_NEAR(planes.cb(cx, cy), refCb(r / n, g / n, b / n), 0.75) << cx << "," << cy;
                EXPECT_NEAR(planes.cr(cx, cy), refCr(r / n, g / n, b / n), 0.75) << cx << "," << cy;
            }
        }
        EXPECT_TRUE(planes.guardsIntact());
    }
}

// The size of the planes decides how much is converted. The fifth column and row are red, so
// reading them would lift luma from 16 towards 63 and Cr from 128 towards 240.
TEST(Nv12Conversion, ConvertsOnlyTheTopLeftOfALargerSource) {
    Picture picture(5, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            picture.set(x, y, x < 4 && y < 4 ? 0 : 255, 0, 0);
    Planes planes(4, 4);
    convertBgrxToNv12(picture.image(), planes.image());
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(planes.y(x, y), 16);
    EXPECT_EQ(planes.cr(1, 1), 128);
    EXPECT_TRUE(planes.guardsIntact());
}

TEST(SwscaleConversion, AgreesWithTheOwnConverterOnSmoothPictures) {
    const int w = 64, h = 32;
    // No padding here, and the gradients stay within a byte: red ends at 252, green at 248, and
    // blue falls from 255 to 129. A wrap would put a hard edge in the picture, where the filters
    // may differ.
    Picture picture(w, h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture.set(x, y, static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 8),
                        static_cast<std::uint8_t>(255 - x * 2));
    Planes own(w, h);
    convertBgrxToNv12(picture.image(), own.image());
    auto converter = SwscaleNv12Converter::create(w, h, w, h);
    ASSERT_TRUE(converter.ok()) << converter.error().description();
    Planes scaled(w, h);
    (*converter)->convert(picture.image(), scaled.image());

    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_NEAR(scaled.y(x, y), own.y(x, y), 2) << x << "," << y;
    // Away from the edges, where the two filters see the same neighbours.
    for (int cy = 1; cy < h / 2 - 1; ++cy) {
        // The chroma plane is 32x16, so columns 1 to 30 of rows 1 to 14 are compared.
        for (int cx = 1; cx < w / 2 - 1; ++cx) {
            ASSERT_NEAR(scaled.cb(cx, cy), own.cb(cx, cy), 4) << cx << "," << cy;
            ASSERT_NEAR(scaled.cr(cx, cy), own.cr(cx, cy), 4) << cx << "," << cy;
        }
    }
}

TEST(SwscaleConversion, ShrinksKeepingColours) {
    Picture picture(64, 32, 0);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            picture.set(x, y, 255, 0, 0);
    // The width shrinks by 64/30, not a whole factor, so output pixels mix unequal shares of their
    // neighbours. With one colour throughout, the mix must still be that colour.
    auto converter = SwscaleNv12Converter::create(64, 32, 30, 16);
    ASSERT_TRUE(converter.ok());
    Planes planes(30, 16);
    (*converter)->convert(picture.image(), planes.image());
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 30; ++x)
            ASSERT_NEAR(planes.y(x, y), 63, 1);
    EXPECT_NEAR(planes.cb(7, 4), 102, 1);
    EXPECT_NEAR(planes.cr(7, 4), 240, 1);
    // An empty source is reported as an error by create(), before there is a converter to call.
    EXPECT_FALSE(SwscaleNv12Converter::create(0, 32, 30, 16).ok());
}

// ---------------------------------------------------------------------------

TEST(CursorOverlay, BlendsPremultipliedPixelsAndClipsAtTheEdges) {
    Picture picture(4, 4, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            picture.set(x, y, 100, 100, 100);
    // 3x3 picture: opaque red, transparent, half-transparent white (premultiplied 128).
    const std::uint32_t red = 0xffff0000, clear = 0x00000000, half = 0x80808080;
    // Row by row, so the columns are red, clear and half from left to right.
    const std::uint32_t cursor[] = {red, clear, half, red, clear, half, red, clear, half};

    // At (-1,-1) cursor pixel (i,j) lands on (i-1,j-1), which leaves cursor columns and rows 1 and
    // 2 to cover the picture's top left 2x2.
    drawCursor(picture.bytes.data(), picture.stride, 4, 4, CursorPicture{cursor, 3, 3, -1, -1});
    // Column 0 of the cursor falls outside; (0,0) gets cursor (1,1) = clear.
    EXPECT_EQ(picture.at(0, 0)[2], 100);
    // (1,0) gets cursor (2,1) = half: 128 + 100 * 127/255.
    EXPECT_EQ(picture.at(1, 0)[2], 128 + 50);
    // 100 * 127/255 is 49.8 and has to round up to 50; cutting it off would give 177 instead of
    // 178.
    EXPECT_EQ(picture.at(1, 0)[0], 128 + 50);
    EXPECT_EQ(picture.at(2, 2)[2], 100) << "outside the cursor";

    // The first draw reached no further than (1,1), so this corner still has its grey of 100.
    drawCursor(picture.bytes.data(), picture.stride, 4, 4, CursorPicture{cursor, 3, 3, 3, 3});
    // Only cursor (0,0), opaque red, lands on (3,3).
    EXPECT_EQ(picture.at(3, 3)[2], 255);
    EXPECT_EQ(picture.at(3, 3)[1], 0);
    EXPECT_EQ(picture.at(3, 3)[0], 0);
    EXPECT_EQ(picture.at(2, 3)[2], 100);

    // Far outside: nothing happens, nothing is read out of bounds.
    drawCursor(picture.bytes.data(), picture.stride, 4, 4, CursorPicture{cursor, 3, 3, -40000, 40000});
    // A null picture must be skipped even though its size and position would put it on the screen.
    drawCursor(picture.bytes.data(), picture.stride, 4, 4, CursorPicture{nullptr, 3, 3, 0, 0});
}

// ---------------------------------------------------------------------------

TEST(Nv12BufferPool, ReusesABufferOnlyAfterItsLastHolderLetsGo) {
    auto pool = Nv12BufferPool::create(100, 51, 3);
    auto a = pool->acquire();
    auto b = pool->acquire();
    auto c = pool->acquire();
    ASSERT_TRUE(a && b && c);
    // An exhausted pool answers with an empty optional; it neither waits nor grows.
    EXPECT_FALSE(pool->acquire().has_value()) << "all three are out";

    // A copy of the buffer downstream keeps the slot busy.
    std::shared_ptr<const PixelBuffer> downstream = b->buffer;
    b.reset();
    EXPECT_FALSE(pool->acquire().has_value());
    downstream.reset();
    auto d = pool->acquire();
    ASSERT_TRUE(d.has_value());
    // The writable image and the shared buffer are the same memory, so what is converted into the
    // lease is what holders of the buffer read.
    EXPECT_EQ(d->image.luma, d->buffer->plane(0).data);

    const PixelBuffer& buffer = *a->buffer;
    EXPECT_EQ(buffer.width(), 100);
    EXPECT_EQ(buffer.height(), 51);
    EXPECT_EQ(buffer.format(), PixelFormat::yuv420);
    EXPECT_EQ(buffer.planeCount(), 2);
    // Together with the next check this means at least 128 bytes per row, the first multiple of 64
    // that holds 100.
    EXPECT_EQ(buffer.bytesPerRow() % 64, 0);
    EXPECT_GE(buffer.bytesPerRow(), 100);
    EXPECT_EQ(buffer.plane(0).height, 51);
    // 51 luma rows need (51 + 1) / 2 = 26 chroma rows, the last one covering a single luma row.
    EXPECT_EQ(buffer.plane(1).height, 26);
    EXPECT_GE(buffer.plane(1).bytesPerRow, 100);
    // Chroma starts right after 51 full rows, padding included, with no gap between the planes.
    EXPECT_EQ(buffer.plane(1).data, buffer.plane(0).data + buffer.bytesPerRow() * 51);
}

// Lease and pool go first, so the shared pointer alone has to keep the pixels alive, as when a
// consumer still holds a frame after capture has stopped.
TEST(Nv12BufferPool, BuffersOutliveThePool) {
    auto pool = Nv12BufferPool::create(16, 16, 1);
    auto lease = pool->acquire();
    ASSERT_TRUE(lease.has_value());
    std::shared_ptr<const PixelBuffer> buffer = lease->buffer;
    lease.reset();
    pool.reset();
    // Still readable and writable memory (ASan would object otherwise).
    std::uint8_t* luma = const_cast<std::uint8_t*>(buffer->plane(0).data);
    luma[0] = 42;
    EXPECT_EQ(buffer->plane(0).data[0], 42);
}

} // namespace
} // namespace pravex::x11

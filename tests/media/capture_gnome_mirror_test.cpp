// The GNOME capture's copy of a screen-cast picture and its conversion to
// NV12, over frames made by hand (no PipeWire): the damaged rows only, the
// pointer-only buffer, a new size, scaling.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "media/gnome/screen_mirror.hpp"
#include "media/x11/nv12_converter.hpp"

namespace pravex::gnome {
namespace {

// A BGRx picture with padded rows, as a stream's buffer may have them.
struct HandMadeFrame {
    int width;
    int height;
    std::int64_t bytesPerRow;
    std::vector<std::uint8_t> pixels;

    HandMadeFrame(int w, int h, std::uint8_t grey) : width(w), height(h), bytesPerRow(w * 4 + 32) {
        pixels.assign(static_cast<std::size_t>(bytesPerRow * h), 0xEE); // padding that must not show
        paintRows(0, h, grey);
    }
    void paintRows(int first, int end, std::uint8_t grey) {
        for (int row = first; row < end; ++row)
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = pixels.data() + row * bytesPerRow + x * 4;
                p[0] = p[1] = p[2] = grey;
                p[3] = 0;
            }
    }
    VideoFrameView view(std::vector<VideoRegion> damage = {}, bool hasDamage = false) const {
        VideoFrameView v;
        v.pixels = pixels.data();
        v.bytesPerRow = bytesPerRow;
        v.size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
        v.presentationNanoseconds = 1234;
        v.hasDamage = hasDamage;
        v.damage = std::move(damage);
        return v;
    }
};

std::uint8_t lumaOf(std::uint8_t grey) { return x11::bt709LimitedLuma(grey, grey, grey); }

// The luma of each row's first pixel (every pixel of a row is the same).
std::vector<std::uint8_t> rowLumas(const x11::Nv12BufferPool::Lease& lease) {
    std::vector<std::uint8_t> out;
    for (int row = 0; row < lease.image.height; ++row)
        out.push_back(lease.image.luma[row * lease.image.lumaBytesPerRow]);
    return out;
}

// Marks every luma row of the buffer, so that rows converted again show.
void scribble(const x11::Nv12BufferPool::Lease& lease) {
    for (int row = 0; row < lease.image.height; ++row)
        std::memset(lease.image.luma + row * lease.image.lumaBytesPerRow, 1, lease.image.width);
}

constexpr int kWidth = 64;
constexpr int kHeight = 48;

TEST(ScreenMirrorTest, TheFirstPictureIsConvertedWhole) {
    ScreenMirror mirror;
    EXPECT_FALSE(mirror.hasPicture());
    const HandMadeFrame frame(kWidth, kHeight, 200);
    // Damage on the first picture says nothing of the rows before it.
    ASSERT_TRUE(mirror.take(frame.view({{0, 10, 4, 2}}, true)));
    EXPECT_EQ(mirror.presentationNanoseconds(), 1234u);
    EXPECT_EQ(mirror.lastTakenRows().rowCount(), kHeight);

    auto pool = x11::Nv12BufferPool::create(kWidth, kHeight, 1);
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(mirror.convertInto(*lease));
    EXPECT_EQ(rowLumas(*lease), std::vector<std::uint8_t>(kHeight, lumaOf(200)));
    // Chroma of grey is neutral.
    EXPECT_EQ(lease->image.chroma[0], 128);
    EXPECT_EQ(lease->image.chroma[1], 128);
}

TEST(ScreenMirrorTest, OnlyTheDamagedRowsAreCopiedAndConverted) {
    ScreenMirror mirror;
    HandMadeFrame frame(kWidth, kHeight, 200);
    ASSERT_TRUE(mirror.take(frame.view()));
    auto pool = x11::Nv12BufferPool::create(kWidth, kHeight, 2);
    auto first = pool->acquire();
    ASSERT_TRUE(first);
    ASSERT_TRUE(mirror.convertInto(*first));

    // The next buffer differs everywhere, but says only rows 10..13 changed
    // (a region that starts left of the picture and one past its right
    // edge, which changes nothing).
    frame.paintRows(0, kHeight, 50);
    ASSERT_TRUE(mirror.take(frame.view({{-8, 10, 16, 4}, {kWidth, 30, 8, 8}}, true)));
    EXPECT_EQ(mirror.lastTakenRows().rowCount(), 4);

    // The buffer that holds the first picture converts only those rows
    // (widened to even ones for chroma): the others keep what was there.
    scribble(*first);
    ASSERT_TRUE(mirror.convertInto(*first));
    auto expected = std::vector<std::uint8_t>(kHeight, 1);
    for (int row = 10; row < 14; ++row)
        expected[row] = lumaOf(50);
    EXPECT_EQ(rowLumas(*first), expected);

    // A buffer that was never written shows the whole latest picture: the
    // undamaged rows as they were, not as the buffer's padding or the
    // stream's later contents.
    auto fresh = pool->acquire();
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(mirror.convertInto(*fresh));
    expected.assign(kHeight, lumaOf(200));
    for (int row = 10; row < 14; ++row)
        expected[row] = lumaOf(50);
    EXPECT_EQ(rowLumas(*fresh), expected);

    // Up to date: nothing more to convert.
    scribble(*first);
    ASSERT_TRUE(mirror.convertInto(*first));
    EXPECT_EQ(rowLumas(*first), std::vector<std::uint8_t>(kHeight, 1));
}

TEST(ScreenMirrorTest, ABufferTwoPicturesBehindGetsTheRowsOfBoth) {
    ScreenMirror mirror;
    HandMadeFrame frame(kWidth, kHeight, 200);
    ASSERT_TRUE(mirror.take(frame.view()));
    auto pool = x11::Nv12BufferPool::create(kWidth, kHeight, 2);
    auto behind = pool->acquire();
    auto current = pool->acquire();
    ASSERT_TRUE(behind && current);
    ASSERT_TRUE(mirror.convertInto(*behind));

    frame.paintRows(2, 4, 90);
    ASSERT_TRUE(mirror.take(frame.view({{0, 2, kWidth, 2}}, true)));
    ASSERT_TRUE(mirror.convertInto(*current));
    frame.paintRows(40, 42, 20);
    ASSERT_TRUE(mirror.take(frame.view({{0, 40, kWidth, 2}}, true)));

    scribble(*behind);
    ASSERT_TRUE(mirror.convertInto(*behind));
    auto expected = std::vector<std::uint8_t>(kHeight, 1);
    expected[2] = expected[3] = lumaOf(90);
    expected[40] = expected[41] = lumaOf(20);
    EXPECT_EQ(rowLumas(*behind), expected);

    scribble(*current);
    ASSERT_TRUE(mirror.convertInto(*current));
    expected.assign(kHeight, 1);
    expected[40] = expected[41] = lumaOf(20);
    EXPECT_EQ(rowLumas(*current), expected);
}

TEST(ScreenMirrorTest, FramesThatChangeEveryRow) {
    // Whatever the buffer says, these leave no old row in the picture.
    struct Case {
        const char* name;
        bool hasDamage;
        std::vector<VideoRegion> damage;
        int width;
        int height;
    };
    const Case cases[] = {
        {"no damage metadata", false, {}, kWidth, kHeight},
        {"a new size, with damage", true, {{0, 0, 2, 2}}, kWidth + 2, kHeight - 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenMirror mirror;
        ASSERT_TRUE(mirror.take(HandMadeFrame(kWidth, kHeight, 200).view()));
        ASSERT_TRUE(mirror.take(HandMadeFrame(c.width, c.height, 70).view(c.damage, c.hasDamage)));
        EXPECT_EQ(mirror.lastTakenRows().rowCount(), c.height);
        EXPECT_EQ(mirror.width(), c.width);
        auto pool = x11::Nv12BufferPool::create(c.width, c.height, 1);
        auto lease = pool->acquire();
        ASSERT_TRUE(mirror.convertInto(*lease));
        EXPECT_EQ(rowLumas(*lease), std::vector<std::uint8_t>(static_cast<std::size_t>(c.height), lumaOf(70)));
    }
}

TEST(ScreenMirrorTest, ABufferWithOnlyThePointerChangesNothing) {
    ScreenMirror mirror;
    ASSERT_TRUE(mirror.take(HandMadeFrame(kWidth, kHeight, 200).view()));
    VideoFrameView pointerOnly;
    pointerOnly.size = {kWidth, kHeight};
    pointerOnly.presentationNanoseconds = 99;
    pointerOnly.cursor = CursorView{1, 5, 5, 0, 0};
    EXPECT_FALSE(mirror.take(pointerOnly));
    EXPECT_EQ(mirror.presentationNanoseconds(), 1234u);

    // Nor does a picture that claims shorter rows than its width.
    VideoFrameView bad = HandMadeFrame(kWidth, kHeight, 10).view();
    bad.bytesPerRow = kWidth * 4 - 4;
    EXPECT_FALSE(mirror.take(bad));

    auto pool = x11::Nv12BufferPool::create(kWidth, kHeight, 1);
    auto lease = pool->acquire();
    ASSERT_TRUE(mirror.convertInto(*lease));
    EXPECT_EQ(rowLumas(*lease), std::vector<std::uint8_t>(kHeight, lumaOf(200)));
}

TEST(ScreenMirrorTest, AnotherOutputSizeIsScaled) {
    ScreenMirror mirror;
    HandMadeFrame frame(kWidth, kHeight, 200);
    ASSERT_TRUE(mirror.take(frame.view()));
    auto pool = x11::Nv12BufferPool::create(kWidth / 2, kHeight / 2, 1);
    auto lease = pool->acquire();
    ASSERT_TRUE(mirror.convertInto(*lease));
    for (std::uint8_t luma : rowLumas(*lease))
        EXPECT_NEAR(luma, lumaOf(200), 2);

    // A damaged row still changes the scaled picture.
    frame.paintRows(0, kHeight, 30);
    ASSERT_TRUE(mirror.take(frame.view({{0, 0, kWidth, kHeight}}, true)));
    ASSERT_TRUE(mirror.convertInto(*lease));
    for (std::uint8_t luma : rowLumas(*lease))
        EXPECT_NEAR(luma, lumaOf(30), 2);
}

} // namespace
} // namespace pravex::gnome

// The time code pravex-pattern draws for the latency benchmark: it must come
// back exactly from the luma the capture produces, and a damaged code must
// be refused rather than read as another time.

#include <gtest/gtest.h>

#include <vector>

#include "media/x11/nv12_converter.hpp"
#include "pattern_image.hpp"
#include "time_code.hpp"

namespace pravex {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct Picture {
    std::vector<std::uint8_t> bgrx = std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4);
    std::vector<std::uint8_t> luma = std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight);
    std::vector<std::uint8_t> chroma = std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight / 2);

    // The test picture of frame 7, with the code for microseconds when given.
    explicit Picture(std::optional<std::uint64_t> microseconds) {
        pattern::render(bgrx.data(), kWidth * 4, kWidth, kHeight, 7);
        if (microseconds) pattern::drawTimeCode(bgrx.data(), kWidth * 4, place(), *microseconds);
    }
    static pattern::TimeCodePlace place() { return *pattern::timeCodePlace(kWidth, kHeight); }
    std::optional<std::uint64_t> read() {
        x11::convertBgrxToNv12({bgrx.data(), kWidth * 4, kWidth, kHeight},
                               {luma.data(), kWidth, chroma.data(), kWidth, kWidth, kHeight});
        return pattern::readTimeCode(luma.data(), kWidth, kWidth, kHeight, place());
    }
};

TEST(TimeCode, ComesBackFromTheCapturedLuma) {
    const std::uint64_t cases[] = {0, 1, pattern::kTimeCodeMask, 0xA5A5A5A5A5A5ull & pattern::kTimeCodeMask,
                                   // a real monotonic count: only the low 48 bits travel
                                   (std::uint64_t{1} << 50) + 123'456'789};
    for (std::uint64_t microseconds : cases) {
        Picture picture(microseconds);
        EXPECT_EQ(picture.read(), microseconds & pattern::kTimeCodeMask) << microseconds;
    }
}

TEST(TimeCode, ADamagedOrMissingCodeIsRefused) {
    EXPECT_EQ(Picture(std::nullopt).read(), std::nullopt);

    // One block turned over, as a picture torn between two redraws can show.
    for (int bit : {0, 20, 47, 63}) {
        Picture picture(987'654'321);
        const auto place = Picture::place();
        const int x0 = place.x + (bit % pattern::kTimeCodeColumns) * pattern::kTimeCodeBlock;
        const int y0 = place.y + (bit / pattern::kTimeCodeColumns) * pattern::kTimeCodeBlock;
        for (int y = y0; y < y0 + pattern::kTimeCodeBlock; ++y) {
            for (int x = x0; x < x0 + pattern::kTimeCodeBlock; ++x) {
                for (int c = 0; c < 3; ++c)
                    picture.bgrx[(std::size_t(y) * kWidth + x) * 4 + c] ^= 0xff;
            }
        }
        EXPECT_EQ(picture.read(), std::nullopt) << "bit " << bit;
    }
}

TEST(TimeCode, ComesBackFromASmallerPicture) {
    // A sender that streams its screen at a share of its size: the code is
    // read where it lands, from blocks that shrank with it.
    constexpr std::uint64_t microseconds = 0x123456789ABCull;
    Picture picture(microseconds);
    ASSERT_EQ(picture.read(), microseconds);
    for (int divisor : {2, 4}) {
        const int width = kWidth / divisor;
        const int height = kHeight / divisor;
        std::vector<std::uint8_t> small(std::size_t(width) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                int sum = 0;
                for (int dy = 0; dy < divisor; ++dy) {
                    for (int dx = 0; dx < divisor; ++dx)
                        sum += picture.luma[std::size_t(y * divisor + dy) * kWidth + std::size_t(x * divisor + dx)];
                }
                small[std::size_t(y) * width + x] = static_cast<std::uint8_t>(sum / (divisor * divisor));
            }
        }
        EXPECT_EQ(pattern::readTimeCode(small.data(), width, width, height, Picture::place(), 1.0 / divisor),
                  microseconds)
            << "1/" << divisor;
        // Read as if full size, the same picture holds no code.
        EXPECT_EQ(pattern::readTimeCode(small.data(), width, width, height, Picture::place()), std::nullopt);
    }
}

TEST(TimeCode, ThePlaceIsInTheMovingBandAndNeedsRoom) {
    const auto place = pattern::timeCodePlace(1920, 1080);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->y, pattern::movingRows(1080).first);
    EXPECT_LE(place->y + pattern::kTimeCodeHeight, pattern::movingRows(1080).end);
    EXPECT_EQ(pattern::timeCodePlace(200, 1080), std::nullopt);
    EXPECT_EQ(pattern::timeCodePlace(1920, 200), std::nullopt); // the band is 50 rows high
}

TEST(TimeCode, ExpandsToTheFullCountNearestTheReference) {
    constexpr std::uint64_t span = pattern::kTimeCodeMask + 1;
    const struct {
        std::uint64_t code, reference, expected;
    } cases[] = {
        {1000, 5 * span + 2000, 5 * span + 1000},         // a moment ago
        {span - 10, 5 * span + 20, 4 * span + span - 10}, // before the low bits wrapped
        {30, 5 * span + span - 5, 6 * span + 30},         // just after they wrapped
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pattern::expandTimeCode(c.code, c.reference), c.expected) << c.code << " " << c.reference;
    }
}

} // namespace
} // namespace pravex

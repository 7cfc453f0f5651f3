#include "display/x11/cvt_mode.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "display/virtual_display_sizes.hpp"

namespace pravex {
namespace {

struct ModelineCase {
    std::uint32_t width;
    std::uint32_t height;
    double rate;
    const char* modeline;
};

// 3024x1964 is the reference the X server is known to accept; the widths
// 1366, 1470 and 2234 are not whole 8-pixel cells and must stay exact.
const ModelineCase modelineCases[] = {
    {3024, 1964, 60, "386.10 3024 3072 3104 3184 1964 1967 1977 2021 +hsync -vsync"},
    {1366, 768, 60, "72.52 1366 1416 1448 1528 768 771 781 791 +hsync -vsync"},
    {1470, 956, 60, "96.46 1470 1520 1552 1632 956 959 969 985 +hsync -vsync"},
    {2234, 1488, 60, "220.61 2234 2288 2320 2400 1488 1491 1501 1532 +hsync -vsync"},
    // Aspect ratios with their own sync width: 16:9, 16:10, 4:3, 5:4.
    {1920, 1080, 60, "138.78 1920 1968 2000 2080 1080 1083 1088 1112 +hsync -vsync"},
    {1920, 1200, 60, "154.26 1920 1968 2000 2080 1200 1203 1209 1236 +hsync -vsync"},
    {1600, 1200, 60, "130.53 1600 1648 1680 1760 1200 1203 1207 1236 +hsync -vsync"},
    {1280, 1024, 60, "91.16 1280 1328 1360 1440 1024 1027 1034 1055 +hsync -vsync"},
    // A clock that is a whole number of steps is not rounded a step up.
    {3840, 2160, 60, "533.52 3840 3888 3920 4000 2160 2163 2168 2223 +hsync -vsync"},
    {1920, 1080, 59.94, "138.64 1920 1968 2000 2080 1080 1083 1088 1112 +hsync -vsync"},
    {1280, 720, 120, "132.02 1280 1328 1360 1440 720 723 728 764 +hsync -vsync"},
    {7680, 4320, 60, "2090.46 7680 7728 7760 7840 4320 4323 4328 4444 +hsync -vsync"},
};

class CvtModelineTest : public ::testing::TestWithParam<ModelineCase> {};

TEST_P(CvtModelineTest, GivesTheExpectedModeline) {
    const auto& c = GetParam();
    const auto mode = cvtReducedBlankingMode(c.width, c.height, c.rate);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->modeline(), c.modeline);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CvtModelineTest, ::testing::ValuesIn(modelineCases), [](const auto& info) {
    return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "at" +
           std::to_string(static_cast<int>(std::lround(info.param.rate * 100)));
});

TEST(CvtModeTest, ReferenceModeInDetail) {
    const auto mode = cvtReducedBlankingMode(3024, 1964, 60.0);
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, (CvtModeTiming{.width = 3024,
                                    .height = 1964,
                                    .dotClockHz = 386'100'000,
                                    .hsyncStart = 3072,
                                    .hsyncEnd = 3104,
                                    .htotal = 3184,
                                    .vsyncStart = 1967,
                                    .vsyncEnd = 1977,
                                    .vtotal = 2021,
                                    .hsyncPositive = true,
                                    .vsyncPositive = false}));
}

// What every mode of every offered size must be, at the usual rates: the
// exact active size, the fixed reduced horizontal blank on 8-pixel cells, at
// least 460 us of vertical blank, and a refresh rate not below the request
// and within one clock step above it.
TEST(CvtModeTest, EveryOfferedSizeKeepsItsSizeAndRate) {
    for (const double rate : {24.0, 30.0, 50.0, 59.94, 60.0, 75.0, 90.0}) {
        for (const auto& size : builtInDisplaySizes) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << "@" << rate);
            const auto mode = cvtReducedBlankingMode(size.width, size.height, rate);
            ASSERT_TRUE(mode);
            EXPECT_EQ(mode->width, size.width);
            EXPECT_EQ(mode->height, size.height);
            EXPECT_EQ(mode->htotal % 8, 0u);
            EXPECT_GE(mode->htotal - mode->width, 160u);
            EXPECT_LT(mode->htotal - mode->width, 168u);
            EXPECT_EQ(mode->hsyncEnd - mode->hsyncStart, 32u);
            EXPECT_EQ(mode->htotal - mode->hsyncEnd, 80u);
            EXPECT_EQ(mode->vsyncStart - mode->height, 3u);
            EXPECT_GE(mode->vtotal - mode->vsyncEnd, 6u);
            const double blankMicroseconds =
                (mode->vtotal - mode->height) * mode->htotal * 1e6 / static_cast<double>(mode->dotClockHz);
            EXPECT_GE(blankMicroseconds, 460.0);
            EXPECT_GE(mode->refreshRate(), rate);
            EXPECT_LE(mode->refreshRate() - rate, 10'000.0 / (static_cast<double>(mode->htotal) * mode->vtotal));
            EXPECT_EQ(mode->dotClockHz % 10'000, 0u);
        }
    }
}

TEST(CvtModeTest, RefusesWhatCannotBeAMode) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        double rate;
    };
    for (const auto& c : {Case{0, 1080, 60}, Case{1920, 0, 60}, Case{1920, 1080, 0}, Case{1920, 1080, -60},
                          Case{1920, 1080, NAN}, Case{1920, 1080, INFINITY},
                          // No time left for the picture after the minimum blank.
                          Case{1920, 1080, 2200},
                          // Totals beyond 16 bits, a clock beyond 32 bits.
                          Case{65500, 1080, 60}, Case{1920, 65500, 60}, Case{7680, 4320, 120}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.rate);
        EXPECT_FALSE(cvtReducedBlankingMode(c.width, c.height, c.rate));
    }
}

} // namespace
} // namespace pravex

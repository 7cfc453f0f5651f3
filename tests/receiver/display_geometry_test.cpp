/*
 * Checks the arithmetic that places a picture and the pointer on the receiver's screen, and the
 * desktop scale it starts from. fitPicture gives the rectangle the stream is shown in, and
 * placePointer puts the pointer inside such a rectangle. xftDpiFromResources and scaleFromDpi turn
 * the X resource text into a scale of 1 or 2, and metricsForMonitor uses a scale to get logical
 * sizes from pixels. The functions work on plain values, so no display is needed.
 */
#include "window/display_geometry.hpp"

#include <gtest/gtest.h>

namespace pravex::receiver {
namespace {

TEST(DisplayGeometry, PicturesAreShownNativeWhenTheyFitAndScaledDownKeepingTheirShapeOtherwise) {
    struct Case {
        std::int64_t pictureWidth, pictureHeight, areaWidth, areaHeight;
        PixelRect expected;
    };
    // For 3024 × 1964 the height is the tighter limit: the width becomes 3024 × 1080 / 1964 =
    // 1662.9, rounded to 1663, and the spare 257 pixels leave 128 on the left after rounding down.
    // An empty picture or area gives an empty rectangle, not a division by zero.
    const Case cases[] = {
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},   // exact
        {1280, 720, 1920, 1080, {320, 180, 1280, 720}}, // native, centred
        {3024, 1964, 1920, 1080, {128, 0, 1663, 1080}}, // taller: height bound
        {3840, 1080, 1920, 1080, {0, 270, 1920, 540}},  // wider: width bound
        {1920, 1080, 1280, 1080, {0, 180, 1280, 720}},  // only the width is too large
        {0, 1080, 1920, 1080, {}},                      // nothing to show
        {1920, 1080, 0, 0, {}},                         // nowhere to show it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitPicture(c.pictureWidth, c.pictureHeight, c.areaWidth, c.areaHeight), c.expected)
            << c.pictureWidth << "x" << c.pictureHeight << " in " << c.areaWidth << "x" << c.areaHeight;
    }
}

TEST(DisplayGeometry, ThePointersHotspotLandsWhereTheNormalizedPositionPointsWithYUpward) {
    // A 10x20-point picture with its hotspot at (2, 3) points.
    const PointerGeometry arrow{10, 20, 2, 3};
    struct Case {
        const char* what;
        PixelRect shown;
        std::int64_t streamWidth;
        double x, y, pixelsPerPoint;
        PixelRect expected;
    };
    // A quarter in and a quarter up: x is 0.25 × 1000 - 2 = 248, and y is (1 - 0.25) × 500 - 3 =
    // 372, as screen rows count downward. At half the stream's size, 2 pixels per point × 1000 /
    // 2000 gives 1, so the picture keeps its 10 × 20.
    const Case cases[] = {
        {"lower left corner", {0, 0, 1000, 500}, 1000, 0, 0, 1, {-2, 497, 10, 20}},
        {"upper right corner", {0, 0, 1000, 500}, 1000, 1, 1, 1, {998, -3, 10, 20}},
        {"a quarter in, a quarter up", {0, 0, 1000, 500}, 1000, 0.25, 0.25, 1, {248, 372, 10, 20}},
        {"offset by letterboxing", {100, 50, 1000, 500}, 1000, 0.5, 0.5, 1, {598, 297, 10, 20}},
        {"stream scale 2: points are two pixels", {0, 0, 1000, 500}, 1000, 0.5, 0.5, 2, {496, 244, 20, 40}},
        {"shown at half the stream's size", {0, 0, 1000, 500}, 2000, 0.5, 0.5, 2, {498, 247, 10, 20}},
        {"outside [0, 1] is held at the edge", {0, 0, 1000, 500}, 1000, 1.5, -0.5, 1, {998, 497, 10, 20}},
        {"no picture shown", {0, 0, 0, 0}, 1000, 0.5, 0.5, 1, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(placePointer(c.shown, c.streamWidth, c.x, c.y, arrow, c.pixelsPerPoint), c.expected) << c.what;
}

// The key has to start its line, so MyXft.dpi doesn't match. A value that is no number, or is 0,
// counts as missing.
TEST(DisplayGeometry, XftDpiIsReadFromTheResourceDatabase) {
    EXPECT_EQ(xftDpiFromResources("Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n"), 192.0);
    EXPECT_EQ(xftDpiFromResources("Xft.dpi: 144.5"), 144.5);
    EXPECT_FALSE(xftDpiFromResources("Xcursor.size:\t24\n"));
    EXPECT_FALSE(xftDpiFromResources("Xft.dpi:\tlarge\n"));
    EXPECT_FALSE(xftDpiFromResources("Xft.dpi:\t0\n"));
    EXPECT_FALSE(xftDpiFromResources("MyXft.dpi:\t192\n"));
}

// 120 / 96 is 1.25 and rounds to 1, 144 / 96 is 1.5 and rounds up to 2, and 288 / 96 is 3 but is
// held at 2. An unknown DPI gives 1.
TEST(DisplayGeometry, TheDesktopScaleIsTheDpiOver96RoundedToOneOrTwo) {
    EXPECT_EQ(scaleFromDpi(std::nullopt), 1.0);
    EXPECT_EQ(scaleFromDpi(96), 1.0);
    EXPECT_EQ(scaleFromDpi(120), 1.0);
    EXPECT_EQ(scaleFromDpi(144), 2.0);
    EXPECT_EQ(scaleFromDpi(192), 2.0);
    EXPECT_EQ(scaleFromDpi(288), 2.0);
}

TEST(DisplayGeometry, AtScaleTwoTheLogicalSizeIsHalfThePixels) {
    auto metrics = metricsForMonitor(3024, 1964, 2, 60);
    EXPECT_EQ(metrics.pixelWidth, 3024);
    EXPECT_EQ(metrics.pixelHeight, 1964);
    EXPECT_EQ(metrics.logicalWidth, 1512);
    EXPECT_EQ(metrics.logicalHeight, 982);
    EXPECT_EQ(metrics.backingScaleFactor, 2.0);
    EXPECT_EQ(metrics.refreshRateHz, 60.0);
    auto plain = metricsForMonitor(1920, 1080, 1, std::nullopt);
    EXPECT_EQ(plain.logicalWidth, 1920);
    EXPECT_FALSE(plain.refreshRateHz);
}

} // namespace
} // namespace pravex::receiver

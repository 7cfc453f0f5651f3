#include "cursor/cursor_appearance.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "cursor/cursor_pointer_platform.hpp"
#include "support/fake_cursor_image_platform.hpp"

namespace pravex {
namespace {

using testing::FakeCursorImagePlatform;
using testing::solidCursor;

constexpr std::uint64_t kMs = 1'000'000;

// Decodes a PNG to straight RGBA bytes.
std::optional<std::vector<std::uint8_t>> decodeRGBA(const Bytes& png, std::uint32_t& width, std::uint32_t& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return std::nullopt;
    width = image.width;
    height = image.height;
    return rgba;
}

TEST(CursorPictureTest, UnpremultipliesEachPixel) {
    struct Case {
        std::uint32_t premultiplied;
        std::uint32_t rgba;
    } cases[] = {
        {0xff102030, 0x102030ff}, // opaque: unchanged
        {0x00000000, 0x00000000}, // transparent
        {0x00ffffff, 0x00000000}, // transparent with junk colour: no division by zero
        {0x80404000, 0x80800080}, // half alpha doubles the colour (64*255/128 rounds to 128)
        {0x80800000, 0xff000080}, // colour equal to alpha is full intensity
        {0x40ff0000, 0xff000040}, // colour above alpha saturates
        {0x01010000, 0xff000001}, // smallest alpha
        {0x02010000, 0x80000002}, // 1*255/2 = 127.5: rounds half up
        {0x7f3f0000, 0x7e00007f}, // 63*255/127 = 126.5 less a bit: rounds down
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unpremultipliedRGBA(c.premultiplied), c.rgba) << std::hex << c.premultiplied;
    }
}

TEST(CursorPictureTest, SignatureIsFnv1aOverPngThenBigEndianDoubles) {
    struct Case {
        std::string png;
        double width, height, hotX, hotY;
        std::uint64_t expected;
    } cases[] = {
        {"", 0, 0, 0, 0, 0x0c8210784d8af5a5ull},
        {"\x89PNG", 32, 32, 4.5, 0, 0x5c7211164892e949ull},
        {"a", 1, 2, 3, 4, 0x37a6be0ee2aa137bull},
        {"", -0.0, 0, 0, 0, 0xb8db83c9c8ab3625ull}, // the bit pattern counts, not the value
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cursorAppearanceSignature(Bytes::copyOf(c.png), c.width, c.height, c.hotX, c.hotY), c.expected)
            << c.png.size() << " " << c.width;
    }
    // Each of the four numbers is its own input: swapping two changes it.
    EXPECT_NE(cursorAppearanceSignature({}, 1, 2, 3, 4), cursorAppearanceSignature({}, 2, 1, 3, 4));
    EXPECT_NE(cursorAppearanceSignature({}, 1, 2, 3, 4), cursorAppearanceSignature({}, 1, 2, 4, 3));
}

TEST(CursorPictureTest, PngHoldsStraightColoursAtPixelSizeAndPointsAreScaled) {
    // 3 × 2: opaque red, half-transparent white, transparent; then a row of green at quarter alpha.
    CursorImage image{9, 3, 2, 4, 2, {0xffff0000, 0x80808080, 0x00000000, 0x40004000, 0x40004000, 0x40004000}};
    auto payload = sampleCursorAppearance(image, 2.0);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->widthPoints, 1.5);
    EXPECT_EQ(payload->heightPoints, 1.0);
    EXPECT_EQ(payload->hotSpotX, 2.0);
    EXPECT_EQ(payload->hotSpotY, 1.0);
    EXPECT_EQ(payload->signature, cursorAppearanceSignature(payload->pngData, 1.5, 1.0, 2.0, 1.0));

    std::uint32_t width = 0, height = 0;
    auto rgba = decodeRGBA(payload->pngData, width, height);
    ASSERT_TRUE(rgba);
    EXPECT_EQ(width, 3u);
    EXPECT_EQ(height, 2u);
    const std::vector<std::uint8_t> expected{255, 0,   0, 255, 255, 255, 255, 128, 0, 0,   0, 0,
                                             0,   255, 0, 64,  0,   255, 0,   64,  0, 255, 0, 64};
    EXPECT_EQ(*rgba, expected);
}

TEST(CursorPictureTest, PicturesWithoutPixelsGiveNoPayload) {
    EXPECT_FALSE(sampleCursorAppearance(CursorImage{1, 0, 0, 0, 0, {}}, 1));
    EXPECT_FALSE(sampleCursorAppearance(CursorImage{1, 2, 2, 0, 0, {0xff000000}}, 1)); // too few pixels
}

// ------------------------------------------------------------ the tracker

class CursorAppearanceTrackerTest : public ::testing::Test {
protected:
    CursorImage ibeam = solidCursor(1, 8, 16, 4, 8, 0xff000000);
    CursorImage hand = solidCursor(2, 16, 16, 5, 0, 0xffffffff);
    CursorImage arrow = solidCursor(0, 24, 24, 1, 1, 0xff202020);
    FakeCursorImagePlatform platform;
    CursorAppearanceTracker tracker{platform};

    std::uint64_t signatureOf(const CursorImage& image, double scale = 1) {
        return sampleCursorAppearance(image, scale)->signature;
    }
};

TEST_F(CursorAppearanceTrackerTest, ReadsAtMostOncePerIntervalUnlessForced) {
    platform.current = ibeam;
    ASSERT_TRUE(tracker.refreshedCursorAppearance(1000 * kMs, false));
    EXPECT_EQ(platform.readCount, 1);
    platform.current = hand;
    // Within the interval: the cached I-beam, no read.
    auto cached = tracker.refreshedCursorAppearance(1000 * kMs + kAppearanceRefreshIntervalNanoseconds - 1, false);
    EXPECT_EQ(platform.readCount, 1);
    EXPECT_EQ(cached->signature, signatureOf(ibeam));
    // Forced: read now.
    EXPECT_EQ(tracker.refreshedCursorAppearance(1001 * kMs, true)->signature, signatureOf(hand));
    EXPECT_EQ(platform.readCount, 2);
    // Interval over: read again.
    platform.current = ibeam;
    EXPECT_EQ(tracker.refreshedCursorAppearance(1001 * kMs + kAppearanceRefreshIntervalNanoseconds, false)->signature,
              signatureOf(ibeam));
}

TEST_F(CursorAppearanceTrackerTest, KnownUnchangedIdentityAvoidsTheRead) {
    platform.current = ibeam;
    platform.knownIdentity = ibeam.identity;
    tracker.refreshedCursorAppearance(0, true);
    EXPECT_EQ(platform.readCount, 1); // the first picture is always read
    tracker.refreshedCursorAppearance(1000 * kMs, true);
    EXPECT_EQ(platform.readCount, 1);
    // The platform saw another cursor: read it.
    platform.current = hand;
    platform.knownIdentity = hand.identity;
    EXPECT_EQ(tracker.refreshedCursorAppearance(2000 * kMs, true)->signature, signatureOf(hand));
    EXPECT_EQ(platform.readCount, 2);
}

TEST_F(CursorAppearanceTrackerTest, SameIdentitySizeAndHotSpotIsNotEncodedAgain) {
    platform.current = ibeam;
    auto first = tracker.refreshedCursorAppearance(0, true);
    // Same identity and geometry but other pixels: the cache stands (the
    // identity names the picture).
    platform.current->premultipliedARGB.assign(platform.current->premultipliedARGB.size(), 0xffffffff);
    EXPECT_EQ(tracker.refreshedCursorAppearance(100 * kMs, true)->signature, first->signature);
    // A moved hot spot under the same identity is a new picture.
    platform.current->hotSpotX = 3;
    EXPECT_NE(tracker.refreshedCursorAppearance(200 * kMs, true)->signature, first->signature);
}

TEST_F(CursorAppearanceTrackerTest, UnreadableCursorFallsBackToTheCache) {
    EXPECT_FALSE(tracker.refreshedCursorAppearance(0, false)); // nothing cached, nothing read
    EXPECT_EQ(platform.readCount, 1);
    EXPECT_FALSE(tracker.refreshedCursorAppearance(1, false)); // no cache: tries again at once
    EXPECT_EQ(platform.readCount, 2);
    platform.current = ibeam;
    tracker.refreshedCursorAppearance(2, false);
    platform.current.reset();
    EXPECT_EQ(tracker.refreshedCursorAppearance(500 * kMs, false)->signature, signatureOf(ibeam));
    platform.current = CursorImage{5, 4, 4, 0, 0, {}}; // unencodable
    EXPECT_EQ(tracker.refreshedCursorAppearance(1000 * kMs, false)->signature, signatureOf(ibeam));
}

TEST_F(CursorAppearanceTrackerTest, PictureFreezesWhileAButtonIsHeld) {
    platform.current = ibeam;
    // Steps: time, buttons down, cursor on screen, picture expected.
    struct Step {
        std::uint64_t ms;
        std::uint32_t buttons;
        const CursorImage* onScreen;
        const CursorImage* expected;
    } steps[] = {
        {0, 0, &ibeam, &ibeam},
        {100, CursorButtons::left, &ibeam, &ibeam},                       // press over text
        {200, CursorButtons::left, &hand, &ibeam},                        // dragged onto a link: still the I-beam
        {300, CursorButtons::left | CursorButtons::right, &hand, &ibeam}, // another button too
        {301, 0, &hand, &hand},                                           // release: read at once, within the interval
        {302, CursorButtons::right, &ibeam, &ibeam},                      // a press reads afresh before freezing
        {400, CursorButtons::right, &hand, &ibeam},
    };
    for (const auto& step : steps) {
        platform.current = *step.onScreen;
        auto picture = tracker.currentCursorAppearance(false, step.ms * kMs, step.buttons);
        ASSERT_TRUE(picture) << step.ms;
        EXPECT_EQ(picture->signature, signatureOf(*step.expected)) << "at " << step.ms << " ms";
    }
}

TEST_F(CursorAppearanceTrackerTest, PressWithUnreadableCursorKeepsTheLastPicture) {
    platform.current = ibeam;
    tracker.currentCursorAppearance(false, 0, 0);
    platform.current.reset();
    EXPECT_EQ(tracker.currentCursorAppearance(false, 100 * kMs, CursorButtons::left)->signature, signatureOf(ibeam));
}

TEST_F(CursorAppearanceTrackerTest, ArrowIsReadOnceAndSurvivesCacheResets) {
    platform.arrow = arrow;
    platform.current = ibeam;
    ASSERT_TRUE(tracker.setMirroring(false));
    EXPECT_FALSE(tracker.setMirroring(false));
    for (std::uint64_t ms : {0, 10, 500, 5000}) {
        EXPECT_EQ(tracker.currentCursorAppearance(true, ms * kMs, ms == 10 ? CursorButtons::left : 0)->signature,
                  signatureOf(arrow));
        tracker.resetCaches();
    }
    EXPECT_EQ(platform.arrowSizesAsked, std::vector<std::uint32_t>{kArrowSizePoints});
    EXPECT_EQ(platform.readCount, 0); // the cursor on screen is never looked at
}

TEST_F(CursorAppearanceTrackerTest, MissingArrowIsAskedForAgain) {
    ASSERT_TRUE(tracker.setMirroring(false));
    EXPECT_FALSE(tracker.currentCursorAppearance(false, 0, 0));
    platform.arrow = arrow;
    EXPECT_TRUE(tracker.currentCursorAppearance(false, 1, 0));
    EXPECT_EQ(platform.arrowSizesAsked.size(), 2u);
}

TEST_F(CursorAppearanceTrackerTest, ScaleTurnsPixelsIntoPointsAndLoadsALargerArrow) {
    platform.arrow = solidCursor(0, 48, 48, 2, 2, 0xff202020);
    platform.current = hand;
    tracker.setScale(2);
    auto picture = tracker.currentCursorAppearance(false, 0, 0);
    EXPECT_EQ(picture->widthPoints, 8);
    EXPECT_EQ(picture->hotSpotX, 2.5);
    EXPECT_EQ(picture->signature, signatureOf(hand, 2));
    tracker.setMirroring(false);
    auto arrowPicture = tracker.currentCursorAppearance(false, 1, 0);
    EXPECT_EQ(arrowPicture->widthPoints, 24);
    EXPECT_EQ(platform.arrowSizesAsked, std::vector<std::uint32_t>{2 * kArrowSizePoints});
}

TEST_F(CursorAppearanceTrackerTest, SendsOnChangeOnlyAndHoldsAQuickFlipBack) {
    // Steps: time, cursor on screen, whether a picture goes out.
    struct Step {
        std::uint64_t ms;
        const CursorImage* onScreen;
        const CursorImage* sent; // null: nothing sent
    } steps[] = {
        {1000, &ibeam, &ibeam},  {1010, &ibeam, nullptr}, // unchanged: never twice in a row
        {1100, &hand, &hand},                             // B
        {1150, &ibeam, nullptr},                          // back to A within 200 ms of B: held
        {1299, &ibeam, nullptr},                          //
        {1300, &ibeam, &ibeam},                           // 200 ms after B: A goes out
        {1350, &hand, nullptr},                           // flip back to B again held
        {1600, &hand, &hand},
    };
    for (const auto& step : steps) {
        platform.current = *step.onScreen;
        auto sent = tracker.takePictureToSend(step.ms * kMs, 0);
        if (step.sent) {
            ASSERT_TRUE(sent) << "at " << step.ms << " ms";
            EXPECT_EQ(sent->signature, signatureOf(*step.sent)) << "at " << step.ms << " ms";
        } else {
            EXPECT_FALSE(sent) << "at " << step.ms << " ms";
        }
    }
    EXPECT_EQ(tracker.picturesSentCount(), 4u);
}

TEST_F(CursorAppearanceTrackerTest, ResetSendsTheUnchangedPictureAgainAfterAFreshRead) {
    platform.current = ibeam;
    ASSERT_TRUE(tracker.takePictureToSend(1000 * kMs, 0));
    EXPECT_FALSE(tracker.takePictureToSend(1001 * kMs, 0));
    const int reads = platform.readCount;
    tracker.resetCaches();
    EXPECT_TRUE(tracker.takePictureToSend(1002 * kMs, 0));
    EXPECT_EQ(platform.readCount, reads + 1);
}

TEST_F(CursorAppearanceTrackerTest, APictureThatNeverArrivedGoesAgainWithTheNextCheck) {
    platform.current = ibeam;
    ASSERT_TRUE(tracker.takePictureToSend(1000 * kMs, 0));
    platform.current = hand;
    ASSERT_TRUE(tracker.takePictureToSend(1100 * kMs, 0));
    EXPECT_FALSE(tracker.takePictureToSend(1101 * kMs, 0));

    tracker.forgetSentPicture(); // the hand was lost on the way
    auto again = tracker.takePictureToSend(1102 * kMs, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->signature, signatureOf(hand));
    EXPECT_FALSE(tracker.takePictureToSend(1103 * kMs, 0));

    // What the receiver shows is unknown after a loss: a return to the
    // picture before is not held back as a flip.
    tracker.forgetSentPicture();
    platform.current = ibeam;
    auto back = tracker.takePictureToSend(1110 * kMs, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->signature, signatureOf(ibeam));
    EXPECT_EQ(tracker.picturesSentCount(), 4u);
}

TEST_F(CursorAppearanceTrackerTest, MirroringSwitchSendsTheOtherKindAtOnce) {
    platform.current = ibeam;
    platform.arrow = arrow;
    ASSERT_TRUE(tracker.takePictureToSend(1000 * kMs, 0));
    tracker.setMirroring(false);
    auto sent = tracker.takePictureToSend(1001 * kMs, 0);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->signature, signatureOf(arrow));
    tracker.setMirroring(true);
    sent = tracker.takePictureToSend(1002 * kMs, 0); // not held as a flip back: what was sent is forgotten
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->signature, signatureOf(ibeam));
}

} // namespace
} // namespace pravex

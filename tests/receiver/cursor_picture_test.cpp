/*
 * Checks how the receiver turns a cursor picture from the sender into pixels and which picture it
 * keeps. The pictures are made with the sender's own sampling code, so both ends are tested
 * together. decodeCursorPicture either gives straight RGBA pixels with sizes and hot spot in
 * points, or fails. CursorPictureStore runs each incoming picture through the same kind of check,
 * keeps the last good one and counts what came, what was refused and what changed. The JSON report
 * and the PNG file are both written from that store.
 */
#include "pointer/cursor_picture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cursor/cursor_appearance.hpp"
#include "pointer/cursor_picture_json.hpp"

namespace pravex::receiver {
namespace {

// A picture as the sender makes it: 4 × 6 pixels, opaque blue over a
// half-transparent red row.
CursorAppearancePayload senderPicture(double scale = 1, double hotX = 1, double hotY = 2) {
    // The image is always 4 × 6 pixels; the scale only changes how many points that is, 2 × 3 at
    // scale 2. The hot spot is given in points and multiplied by the scale here, because the image
    // wants it in pixels.
    CursorImage image{3, 4, 6, hotX * scale, hotY * scale, std::vector<std::uint32_t>(24, 0xff0000ff)};
    // The first four entries are the top row. With premultiplied colour, half-transparent full red
    // has alpha 0x80 and red 0x80, since red has already been multiplied by alpha.
    for (int x = 0; x < 4; ++x)
        image.premultipliedARGB[x] = 0x80800000;
    return *sampleCursorAppearance(image, scale);
}

TEST(ReceivedCursorPictureTest, DecodesTheSendersPictureWithStraightColours) {
    auto picture = decodeCursorPicture(senderPicture());
    ASSERT_TRUE(picture) << picture.error().description();
    EXPECT_EQ(picture->widthPixels, 4u);
    EXPECT_EQ(picture->heightPixels, 6u);
    EXPECT_EQ(picture->scale, 1u);
    EXPECT_EQ(picture->hotSpotX, 1);
    EXPECT_EQ(picture->hotSpotY, 2);
    // 4 × 6 pixels with four bytes each make 96 bytes. The first pixel comes back as 255, 0, 0,
    // 128: dividing the premultiplied red by its alpha, 128 × 255 / 128, gives full red again.
    ASSERT_EQ(picture->rgba.size(), 4u * 6 * 4);
    EXPECT_EQ(std::vector<std::uint8_t>(picture->rgba.begin(), picture->rgba.begin() + 4),
              (std::vector<std::uint8_t>{255, 0, 0, 128}));
    EXPECT_EQ(std::vector<std::uint8_t>(picture->rgba.end() - 4, picture->rgba.end()),
              (std::vector<std::uint8_t>{0, 0, 255, 255}));
}

TEST(ReceivedCursorPictureTest, HiDpiPictureHasPixelsAtTheScale) {
    auto picture = decodeCursorPicture(senderPicture(2));
    ASSERT_TRUE(picture) << picture.error().description();
    EXPECT_EQ(picture->scale, 2u);
    // 4 pixels at scale 2 are 2 points wide.
    EXPECT_EQ(picture->widthPoints, 2);
    EXPECT_EQ(picture->widthPixels, 4u);
}

TEST(ReceivedCursorPictureTest, RejectsBadPictures) {
    const auto good = senderPicture();
    // Each function damages one field of a good picture. The scale is pixels over points and has
    // to be whole and the same both ways: 4 pixels on 3 points is no whole scale, and 6 pixels on
    // 3 points is scale 2 while the width says 1. The hot spot at 6.5 lies beyond the height of 6.
    struct Case {
        const char* name;
        void (*spoil)(CursorAppearancePayload&);
    } cases[] = {
        {"no PNG", [](CursorAppearancePayload& p) { p.pngData = {}; }},
        {"not a PNG", [](CursorAppearancePayload& p) { p.pngData = Bytes::copyOf(std::string_view("GIF89a....")); }},
        {"truncated PNG", [](CursorAppearancePayload& p) { p.pngData = p.pngData.slice(0, p.pngData.size() / 2); }},
        {"zero width", [](CursorAppearancePayload& p) { p.widthPoints = 0; }},
        {"negative height", [](CursorAppearancePayload& p) { p.heightPoints = -6; }},
        {"NaN size", [](CursorAppearancePayload& p) { p.widthPoints = std::nan(""); }},
        {"pixels not a whole scale", [](CursorAppearancePayload& p) { p.widthPoints = 3; }},
        {"sides at different scales", [](CursorAppearancePayload& p) { p.heightPoints = 3; }},
        {"hot spot left of the picture", [](CursorAppearancePayload& p) { p.hotSpotX = -1; }},
        {"hot spot below the picture", [](CursorAppearancePayload& p) { p.hotSpotY = 6.5; }},
        {"infinite hot spot", [](CursorAppearancePayload& p) { p.hotSpotX = INFINITY; }},
    };
    for (const auto& c : cases) {
        auto spoilt = good;
        c.spoil(spoilt);
        EXPECT_FALSE(decodeCursorPicture(spoilt)) << c.name;
    }
}

TEST(ReceivedCursorPictureTest, BadPictureIsCountedAndTheGoodOneStays) {
    CursorPictureStore store;
    auto first = senderPicture();
    ASSERT_TRUE(store.apply(first));
    auto broken = first;
    // A new signature, so the broken picture can't pass for a repeat of the first one and has to
    // be decoded.
    broken.signature = 99;
    broken.pngData = broken.pngData.slice(0, 20);
    EXPECT_FALSE(store.apply(broken));
    ASSERT_TRUE(store.current());
    EXPECT_EQ(store.current()->signature, first.signature);
    // A rejected picture counts as received too, so received less rejected is the number of good
    // ones, repeats included.
    EXPECT_EQ(store.picturesReceived(), 2u);
    EXPECT_EQ(store.picturesRejected(), 1u);

    // The same picture again is no change; another one is.
    ASSERT_TRUE(store.apply(first));
    EXPECT_EQ(store.pictureChanges(), 1u);
    auto other = senderPicture(1, 3, 5);
    ASSERT_TRUE(store.apply(other));
    EXPECT_EQ(store.pictureChanges(), 2u);
    EXPECT_EQ(store.current()->hotSpotX, 3);

    nlohmann::json json;
    addCursorPictureJSON(json, store);
    // Four calls to apply: the first picture, the broken one, the first again and the other one.
    EXPECT_EQ(json["cursorPicturesReceived"], 4);
    EXPECT_EQ(json["cursorPicturesRejected"], 1);
    EXPECT_EQ(json["cursorPicture"]["signature"], other.signature);
    EXPECT_EQ(json["cursorPicture"]["hotSpotY"], 5.0);
    EXPECT_EQ(json["cursorPicture"]["widthPixels"], 4);
}

TEST(ReceivedCursorPictureTest, WritesTheCurrentPngOnlyWhenThereIsOne) {
    const auto path = (std::filesystem::temp_directory_path() / "pravex-cursor-picture-test.png").string();
    // A file left by an earlier run would make the check that nothing was written fail.
    std::remove(path.c_str());
    CursorPictureStore store;
    nlohmann::json json;
    addCursorPictureJSON(json, store);
    EXPECT_TRUE(json["cursorPicture"].is_null());
    EXPECT_FALSE(writeCursorPicture(store, path));
    EXPECT_FALSE(std::filesystem::exists(path));

    auto picture = senderPicture();
    ASSERT_TRUE(store.apply(picture));
    ASSERT_TRUE(writeCursorPicture(store, path));
    std::ifstream in(path, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), {});
    // The file holds the PNG bytes just as the sender sent them, not a new encoding of the decoded
    // pixels.
    EXPECT_EQ(written, picture.pngData.str());
    std::remove(path.c_str());
}

} // namespace
} // namespace pravex::receiver

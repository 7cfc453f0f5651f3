// Reading a screen-cast buffer, over buffers made by hand: the picture
// unless the chunk says there is none, the presentation time, the damage
// regions and the pointer, all within the sizes the buffer gives.

#include <gtest/gtest.h>

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstring>
#include <vector>

#include "gnome/screen_cast_buffer.hpp"

namespace pravex::gnome {
namespace {

constexpr VideoSize kSize{8, 4};
constexpr std::uint32_t kStride = 8 * 4 + 16;

// A buffer as mutter fills it: one data block, a header, damage and cursor
// metadata.
struct HandMadeBuffer {
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(kStride * kSize.height + 64, 0x55);
    spa_chunk chunk{0, kStride* kSize.height, static_cast<std::int32_t>(kStride), 0};
    spa_data data{};
    spa_meta_header header{0, 0, 777'000'000, 0, 1};
    std::vector<spa_meta_region> regions = std::vector<spa_meta_region>(4);
    std::vector<std::uint8_t> cursorMeta;
    spa_meta metas[3]{};
    spa_buffer buffer{};

    explicit HandMadeBuffer(std::uint32_t pictureSide = 2, std::uint32_t metaSlack = 0) {
        data.type = SPA_DATA_MemFd;
        data.maxsize = static_cast<std::uint32_t>(memory.size());
        data.data = memory.data();
        data.chunk = &chunk;
        std::memset(regions.data(), 0, regions.size() * sizeof(spa_meta_region));

        // The cursor: a bitmap of pictureSide x pictureSide RGBA.
        const std::uint32_t pixels = pictureSide * pictureSide * 4;
        cursorMeta.assign(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + pixels + metaSlack, 0);
        auto* cursor = reinterpret_cast<spa_meta_cursor*>(cursorMeta.data());
        cursor->id = 1;
        cursor->position = {100, 50};
        cursor->hotspot = {3, 4};
        cursor->bitmap_offset = sizeof(spa_meta_cursor);
        auto* bitmap = reinterpret_cast<spa_meta_bitmap*>(cursorMeta.data() + sizeof(spa_meta_cursor));
        bitmap->format = SPA_VIDEO_FORMAT_RGBA;
        bitmap->size = {pictureSide, pictureSide};
        bitmap->stride = static_cast<std::int32_t>(pictureSide * 4);
        bitmap->offset = sizeof(spa_meta_bitmap);

        metas[0] = {SPA_META_Header, sizeof header, &header};
        metas[1] = {SPA_META_VideoDamage, static_cast<std::uint32_t>(regions.size() * sizeof(spa_meta_region)),
                    regions.data()};
        metas[2] = {SPA_META_Cursor, static_cast<std::uint32_t>(cursorMeta.size()), cursorMeta.data()};
        buffer.n_metas = 3;
        buffer.metas = metas;
        buffer.n_datas = 1;
        buffer.datas = &data;
    }
    spa_meta_cursor& cursor() { return *reinterpret_cast<spa_meta_cursor*>(cursorMeta.data()); }
    spa_meta_bitmap& bitmap() {
        return *reinterpret_cast<spa_meta_bitmap*>(cursorMeta.data() + sizeof(spa_meta_cursor));
    }

    VideoFrameView read(std::uint64_t arrival = 5) const {
        VideoFrameView frame;
        readScreenCastBuffer(buffer, memory.data(), kSize, arrival, frame);
        return frame;
    }
};

TEST(ScreenCastBufferTest, AFullBufferCarriesItsPictureTimeAndPointer) {
    HandMadeBuffer b;
    b.chunk.offset = 16;
    b.regions[0].region = {{-2, 1}, {4, 2}};
    b.regions[1].region = {{6, 3}, {2, 1}};
    const VideoFrameView frame = b.read();
    EXPECT_EQ(frame.pixels, b.memory.data() + 16);
    EXPECT_EQ(frame.bytesPerRow, kStride);
    EXPECT_EQ(frame.size, kSize);
    EXPECT_EQ(frame.presentationNanoseconds, 777'000'000u);
    ASSERT_TRUE(frame.hasDamage);
    EXPECT_EQ(frame.damage, (std::vector<VideoRegion>{{-2, 1, 4, 2}, {6, 3, 2, 1}}));
    ASSERT_TRUE(frame.cursor);
    EXPECT_EQ(frame.cursor->id, 1u);
    EXPECT_EQ(std::make_pair(frame.cursor->x, frame.cursor->y), std::make_pair(100, 50));
    EXPECT_EQ(std::make_pair(frame.cursor->hotX, frame.cursor->hotY), std::make_pair(3, 4));
    EXPECT_EQ(frame.cursor->rgba, b.cursorMeta.data() + sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap));
    EXPECT_EQ(frame.cursor->pictureWidth, 2u);
    EXPECT_EQ(frame.cursor->pictureBytesPerRow, 8);
}

TEST(ScreenCastBufferTest, BuffersWithoutAPictureStillCarryThePointer) {
    struct Case {
        const char* name;
        void (*spoil)(HandMadeBuffer&);
    };
    const Case cases[] = {
        {"empty chunk (a pointer-only buffer)", [](HandMadeBuffer& b) { b.chunk.size = 0; }},
        {"corrupted chunk", [](HandMadeBuffer& b) { b.chunk.flags = SPA_CHUNK_FLAG_CORRUPTED; }},
        {"corrupted header", [](HandMadeBuffer& b) { b.header.flags = SPA_META_HEADER_FLAG_CORRUPTED; }},
        {"chunk shorter than its rows", [](HandMadeBuffer& b) { b.chunk.size = kStride * (kSize.height - 1); }},
        {"rows past the memory", [](HandMadeBuffer& b) { b.chunk.offset = b.data.maxsize - kStride * 2; }},
        {"stride shorter than a row", [](HandMadeBuffer& b) { b.chunk.stride = kSize.width * 4 - 4; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandMadeBuffer b;
        c.spoil(b);
        const VideoFrameView frame = b.read();
        EXPECT_EQ(frame.pixels, nullptr);
        ASSERT_TRUE(frame.cursor);
        EXPECT_EQ(frame.cursor->x, 100);
    }
    // Nor without the memory mapped.
    HandMadeBuffer b;
    VideoFrameView frame;
    readScreenCastBuffer(b.buffer, nullptr, kSize, 5, frame);
    EXPECT_EQ(frame.pixels, nullptr);
}

TEST(ScreenCastBufferTest, WhatTheMetadataLeavesOut) {
    HandMadeBuffer b;
    // No damage region at all says nothing of what changed; no header:
    // the buffer's arrival; a bitmap offset of 0: no new picture.
    b.metas[0].type = SPA_META_Invalid;
    b.cursor().bitmap_offset = 0;
    VideoFrameView frame = b.read(42);
    EXPECT_FALSE(frame.hasDamage);
    EXPECT_TRUE(frame.damage.empty());
    EXPECT_EQ(frame.presentationNanoseconds, 42u);
    ASSERT_TRUE(frame.cursor);
    EXPECT_EQ(frame.cursor->rgba, nullptr);

    // Cursor ID 0: the pointer is not on this monitor, whatever else is set.
    HandMadeBuffer hidden;
    hidden.cursor().id = 0;
    frame = hidden.read();
    ASSERT_TRUE(frame.cursor);
    EXPECT_EQ(frame.cursor->id, 0u);
    EXPECT_EQ(frame.cursor->rgba, nullptr);

    // No cursor metadata: no pointer.
    HandMadeBuffer none;
    none.buffer.n_metas = 2;
    EXPECT_FALSE(none.read().cursor);
}

TEST(ScreenCastBufferTest, APointerPictureOutsideItsMetadataIsNotTaken) {
    struct Case {
        const char* name;
        void (*spoil)(HandMadeBuffer&);
    };
    const Case cases[] = {
        {"taller than the metadata", [](HandMadeBuffer& b) { b.bitmap().size.height = 3; }},
        {"bitmap header past the end",
         [](HandMadeBuffer& b) { b.cursor().bitmap_offset = static_cast<std::uint32_t>(b.cursorMeta.size()) - 4; }},
        {"pixels past the end", [](HandMadeBuffer& b) { b.bitmap().offset += 8; }},
        {"rows shorter than the width", [](HandMadeBuffer& b) { b.bitmap().stride = 4; }},
        {"not RGBA", [](HandMadeBuffer& b) { b.bitmap().format = SPA_VIDEO_FORMAT_BGRA; }},
        {"no pixels",
         [](HandMadeBuffer& b) {
             b.bitmap().size = {0, 0};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandMadeBuffer b;
        c.spoil(b);
        const VideoFrameView frame = b.read();
        ASSERT_TRUE(frame.cursor);
        EXPECT_EQ(frame.cursor->rgba, nullptr);
        EXPECT_EQ(frame.cursor->x, 100) << "the position still counts";
    }
    // The same picture with room to spare is taken.
    HandMadeBuffer roomy(2, 64);
    EXPECT_NE(roomy.read().cursor->rgba, nullptr);
}

} // namespace
} // namespace pravex::gnome

namespace pravex::gnome {
namespace {

// The pointer as mutter reports it, buffer after buffer.
TEST(CursorStateTest, FollowsThePointerThroughItsUpdates) {
    const std::uint8_t arrow[2 * 2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CursorState state;
    std::uint64_t serial = 1;

    // A new picture with its hot spot.
    CursorView view{1, 100, 50, 3, 4, arrow, 2, 2, 8};
    updateCursorState(state, view, serial);
    EXPECT_TRUE(state.visible);
    EXPECT_EQ(std::make_pair(state.x, state.y), std::make_pair(100, 50));
    EXPECT_EQ(std::make_pair(state.hotX, state.hotY), std::make_pair(3, 4));
    ASSERT_TRUE(state.picture);
    EXPECT_EQ(state.picture->serial, 1u);
    EXPECT_EQ(state.picture->rgba, std::vector<std::uint8_t>(std::begin(arrow), std::end(arrow)));

    // Moved, same picture: mutter sends the position alone, with the hot
    // spot zeroed, which belongs to the picture and stays.
    updateCursorState(state, CursorView{1, 120, 60, 0, 0}, serial);
    EXPECT_EQ(std::make_pair(state.x, state.y), std::make_pair(120, 60));
    EXPECT_EQ(std::make_pair(state.hotX, state.hotY), std::make_pair(3, 4));
    EXPECT_EQ(state.picture->serial, 1u);

    // The pointer left the monitor: hidden, the rest kept for its return.
    updateCursorState(state, CursorView{0, 0, 0, 0, 0}, serial);
    EXPECT_FALSE(state.visible);
    EXPECT_EQ(state.picture->serial, 1u);

    // An empty sprite (a client hid the pointer): a picture of nothing.
    CursorView empty{1, 130, 70, 0, 0};
    empty.emptyPicture = true;
    updateCursorState(state, empty, serial);
    EXPECT_TRUE(state.visible);
    ASSERT_TRUE(state.picture);
    EXPECT_EQ(state.picture->serial, 2u);
    EXPECT_EQ(state.picture->width, 0u);
    EXPECT_TRUE(state.picture->rgba.empty());
    EXPECT_EQ(state.updates, 4u);
}

TEST(ScreenCastBufferTest, AnEmptySpriteIsAnEmptyPicture) {
    // mutter's empty sprite: a bitmap header of zeros.
    HandMadeBuffer b;
    b.bitmap() = spa_meta_bitmap{};
    const VideoFrameView frame = b.read();
    ASSERT_TRUE(frame.cursor);
    EXPECT_TRUE(frame.cursor->emptyPicture);
    EXPECT_EQ(frame.cursor->rgba, nullptr);
    // A bitmap that is only malformed is no picture at all, not an empty one.
    HandMadeBuffer bad;
    bad.bitmap().stride = 4;
    EXPECT_FALSE(bad.read().cursor->emptyPicture);
}

} // namespace
} // namespace pravex::gnome

// The cursor's picture on a private Xorg (scripts/xserver): a window with a
// cursor of known shape, colours and hot spot, the pointer moved over it and
// off it with XTest, and the theme's arrow. Skips when no server can start
// on this machine, and fails there when the run requires one.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "cursor/cursor_appearance.hpp"
#include "cursor/x11/x11_cursor_image_platform.hpp"
#include "cursor_x11_fixture.hpp"
#include "x11/connection.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

class CursorImageX11Test : public CursorX11Fixture {
protected:
    // A 1-bit pixmap of 8 × 8 with the columns [0, filledColumns) set.
    xcb_pixmap_t bitmap(int filledColumns) {
        xcb_connection_t* c = connection_->get();
        xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, 1, pixmap, connection_->root(), 8, 8);
        xcb_gcontext_t gc = xcb_generate_id(c);
        std::uint32_t zero = 0;
        xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &zero);
        xcb_rectangle_t all{0, 0, 8, 8};
        xcb_poly_fill_rectangle(c, pixmap, gc, 1, &all);
        std::uint32_t one = 1;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &one);
        xcb_rectangle_t filled{0, 0, static_cast<std::uint16_t>(filledColumns), 8};
        xcb_poly_fill_rectangle(c, pixmap, gc, 1, &filled);
        xcb_free_gc(c, gc);
        return pixmap;
    }

    // A mapped window at (100, 100), 200 × 200, whose cursor is 8 × 8 with
    // hot spot (3, 5): its left half opaque red, its right half transparent.
    void showWindowWithRedCursor() {
        xcb_connection_t* c = connection_->get();
        xcb_pixmap_t source = bitmap(8);
        xcb_pixmap_t mask = bitmap(4);
        xcb_cursor_t cursor = xcb_generate_id(c);
        xcb_create_cursor(c, cursor, source, mask, 0xffff, 0, 0, 0, 0, 0xffff, 3, 5);
        window_ = xcb_generate_id(c);
        std::uint32_t values[] = {cursor};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, connection_->root(), 100, 100, 200, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_CURSOR, values);
        xcb_map_window(c, window_);
        xcb_free_cursor(c, cursor);
        xcb_free_pixmap(c, source);
        xcb_free_pixmap(c, mask);
        xcb_flush(c);
    }

    void TearDown() override {
        if (connection_ && window_) xcb_destroy_window(connection_->get(), window_);
        if (connection_) connection_->flush();
    }

    xcb_window_t window_ = 0;
};

TEST_F(CursorImageX11Test, WindowCursorIsReadWithItsShapeColoursAndHotSpotAndLeavingRestoresTheFormer) {
    movePointer(10, 10);
    x11::X11CursorImagePlatform platform(display_);
    auto before = platform.currentCursorImage();
    ASSERT_TRUE(before);
    // Nothing changed since the read: the identity is known without reading.
    EXPECT_EQ(platform.knownCursorIdentity(), before->identity);

    showWindowWithRedCursor();
    movePointer(150, 150);
    ASSERT_TRUE(eventually([&] {
        auto identity = platform.knownCursorIdentity();
        return identity && *identity != before->identity;
    }));
    auto red = platform.currentCursorImage();
    ASSERT_TRUE(red);
    EXPECT_EQ(red->width, 8u);
    EXPECT_EQ(red->height, 8u);
    EXPECT_EQ(red->hotSpotX, 3);
    EXPECT_EQ(red->hotSpotY, 5);
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            EXPECT_EQ(red->premultipliedARGB[y * 8 + x], x < 4 ? 0xffff0000u : 0u) << x << "," << y;
        }
    }
    // As the receiver gets it: 8 × 8 points at scale 1, a PNG of the same pixels.
    auto payload = sampleCursorAppearance(*red, 1);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->widthPoints, 8);
    EXPECT_EQ(payload->hotSpotY, 5);

    movePointer(10, 10);
    ASSERT_TRUE(eventually([&] { return platform.knownCursorIdentity() == before->identity; }));
    EXPECT_EQ(platform.currentCursorImage(), before);
}

TEST_F(CursorImageX11Test, TrackerFollowsTheCursorOnScreen) {
    movePointer(10, 10);
    x11::X11CursorImagePlatform platform(display_);
    CursorAppearanceTracker tracker(platform);
    std::uint64_t now = 1'000'000'000;
    auto first = tracker.takePictureToSend(now, 0);
    ASSERT_TRUE(first);
    showWindowWithRedCursor();
    movePointer(150, 150);
    std::optional<CursorAppearancePayload> next;
    ASSERT_TRUE(eventually([&] {
        now += 50'000'000;
        next = tracker.takePictureToSend(now, 0);
        return next.has_value();
    }));
    EXPECT_NE(next->signature, first->signature);
    EXPECT_EQ(next->hotSpotX, 3);
}

TEST_F(CursorImageX11Test, ArrowComesFromTheCursorTheme) {
    x11::X11CursorImagePlatform platform(display_);
    auto arrow = platform.arrowCursorImage(24);
    ASSERT_TRUE(arrow) << "no left_ptr in the cursor theme (adwaita-icon-theme)";
    EXPECT_GE(arrow->width, 16u);
    EXPECT_LE(arrow->hotSpotX, arrow->width);
    EXPECT_LE(arrow->hotSpotY, arrow->height);
    auto larger = platform.arrowCursorImage(48);
    ASSERT_TRUE(larger);
    EXPECT_GT(larger->width, arrow->width);
}

} // namespace
} // namespace pravex::testing

// The pointer end to end on a private X server: a headless sender and a
// headless receiver, the pointer moved with XTest onto the virtual display
// and over a test window whose cursor is a red block of known size and hot
// spot. With the side overlay the receiver gets each picture as the cursor
// changes and the video has no pointer in it; without it the pointer is
// drawn into the video. The sender's statistics show the pointer's rates.

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>

#include "process.hpp"
#include "support/png_reader.hpp"
#include "support/private_x_server.hpp"
#include "x_session.hpp"

using namespace std::chrono_literals;

namespace pravex::e2e {
namespace {

// The test window's cursor: kCursorSide pixels a side, its left half opaque
// red and its right half transparent, hot spot (3, 5).
constexpr int kCursorSide = 16;
constexpr int kHotSpotX = 3, kHotSpotY = 5;
const std::string kRedPictureLine = "16x16 pixels, 16x16 points, hot spot (3, 5)";

// A black window on the right half of the virtual monitor, with the red cursor.
class RedCursorWindow {
public:
    RedCursorWindow(const std::string& display, const Rect& area) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        xcb_pixmap_t source = bitmap(screen->root, kCursorSide);
        xcb_pixmap_t mask = bitmap(screen->root, kCursorSide / 2);
        xcb_cursor_t cursor = xcb_generate_id(connection_);
        xcb_create_cursor(connection_, cursor, source, mask, 0xffff, 0, 0, 0, 0, 0xffff, kHotSpotX, kHotSpotY);
        window_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {screen->black_pixel, 1, cursor};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<std::int16_t>(area.x),
                          static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                          static_cast<std::uint16_t>(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_CURSOR, values);
        xcb_map_window(connection_, window_);
        xcb_free_cursor(connection_, cursor);
        xcb_free_pixmap(connection_, source);
        xcb_free_pixmap(connection_, mask);
        // Mapped once the server has answered a round trip.
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    ~RedCursorWindow() {
        if (window_) xcb_destroy_window(connection_, window_);
        xcb_disconnect(connection_);
    }
    RedCursorWindow(const RedCursorWindow&) = delete;
    RedCursorWindow& operator=(const RedCursorWindow&) = delete;
    bool shown() const { return window_ != 0; }

private:
    // A 1-bit square pixmap with the columns [0, filledColumns) set.
    xcb_pixmap_t bitmap(xcb_window_t root, int filledColumns) {
        xcb_pixmap_t pixmap = xcb_generate_id(connection_);
        xcb_create_pixmap(connection_, 1, pixmap, root, kCursorSide, kCursorSide);
        xcb_gcontext_t gc = xcb_generate_id(connection_);
        std::uint32_t zero = 0, one = 1;
        xcb_create_gc(connection_, gc, pixmap, XCB_GC_FOREGROUND, &zero);
        xcb_rectangle_t all{0, 0, kCursorSide, kCursorSide};
        xcb_poly_fill_rectangle(connection_, pixmap, gc, 1, &all);
        xcb_change_gc(connection_, gc, XCB_GC_FOREGROUND, &one);
        xcb_rectangle_t filled{0, 0, static_cast<std::uint16_t>(filledColumns), kCursorSide};
        xcb_poly_fill_rectangle(connection_, pixmap, gc, 1, &filled);
        xcb_free_gc(connection_, gc);
        return pixmap;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
};

class CursorXServerTest : public XServerSuite {
protected:
    void SetUp() override {
        XServerSuite::SetUp();
        if (IsSkipped()) return;
        const std::string port = std::to_string(freePort());
        for (const auto& path : {snapshotPath(), picturePath(), receiverStatsPath(), senderStatsPath()})
            std::remove(path.c_str());
        movePointer(10, 10);
        receiver_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{PRAVEX_RECEIVER_PATH, "--listen", "127.0.0.1:" + port, "--metrics", "1280x720@1",
                                     "--stats-json", receiverStatsPath(), "--snapshot", snapshotPath(),
                                     "--cursor-picture", picturePath()},
            tempPath(name_ + "-receiver.log"));
        ASSERT_TRUE(receiver_->waitForOutput("Listening", 5s)) << receiver_->output();
        sender_args_ = {PRAVEX_PATH,  "--headless", "--connect",    "127.0.0.1:" + port,
                        "--duration", "60",         "--stats-json", senderStatsPath()};
    }
    void TearDown() override {
        if (sender_) sender_->signal(SIGTERM);
        if (receiver_) receiver_->signal(SIGTERM);
        XServerSuite::TearDown();
    }

    // Starts the sender and waits until it captures the virtual display;
    // then the test window covers the display's right half.
    void startSender(const std::vector<std::string>& pointerSwitches) {
        sender_args_.insert(sender_args_.end(), pointerSwitches.begin(), pointerSwitches.end());
        sender_ = std::make_unique<ChildProcess>(sender_args_, tempPath(name_ + "-sender.log"));
        ASSERT_TRUE(sender_->waitForOutput("[Sender] Starting capture", 15s)) << sender_->output();
        monitor_ = virtualMonitorGeometry();
        ASSERT_TRUE(monitor_) << run("xrandr --listmonitors");
        window_ = std::make_unique<RedCursorWindow>(
            display_, Rect{monitor_->x + monitor_->width / 2, monitor_->y, monitor_->width / 2, monitor_->height});
        ASSERT_TRUE(window_->shown());
    }
    // On the virtual display: the left half is the bare root, the right half the window.
    void moveOverRoot() { movePointer(monitor_->x + monitor_->width / 4, monitor_->y + monitor_->height / 2); }
    void moveOverWindow() {
        pointerInWindow_ = {monitor_->x + monitor_->width * 3 / 4, monitor_->y + monitor_->height / 2};
        movePointer(pointerInWindow_.first, pointerInWindow_.second);
    }
    // Ends the session and the receiver, which then writes its statistics and snapshot.
    void finish() {
        sender_->signal(SIGINT);
        ASSERT_EQ(sender_->wait(30s), 0) << sender_->output();
        receiver_->signal(SIGTERM);
        ASSERT_TRUE(receiver_->wait(30s).has_value());
    }
    std::size_t pictureLines() { return countOccurrences(receiver_->output(), "[Receiver] Pointer picture "); }
    // The receiver's picture lines, in order, without their prefix.
    std::vector<std::string> pictures() {
        std::vector<std::string> out;
        const std::string text = receiver_->output();
        static const std::regex line(R"(\[Receiver\] Pointer picture ([^\n]*))");
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
            out.push_back((*it)[1]);
        return out;
    }

    // The most red pixel of the snapshot near where the pointer was in the
    // window, as (red, green) of the pixel with the largest red minus green.
    std::pair<int, int> reddestNearPointer() {
        const auto picture = testing::readPng(snapshotPath());
        EXPECT_TRUE(picture) << receiver_->output();
        if (!picture) return {0, 0};
        const double scale = double(picture->width) / monitor_->width;
        const int px = int((pointerInWindow_.first - monitor_->x) * scale);
        const int py = int((pointerInWindow_.second - monitor_->y) * scale);
        std::pair<int, int> best{0, 0};
        for (int y = py - 3 * kCursorSide; y < py + 3 * kCursorSide; ++y) {
            for (int x = px - 3 * kCursorSide; x < px + 3 * kCursorSide; ++x) {
                if (x < 0 || y < 0 || x >= int(picture->width) || y >= int(picture->height)) continue;
                const std::uint32_t rgb = picture->at(std::uint32_t(x), std::uint32_t(y));
                const int red = int(rgb >> 16 & 0xff), green = int(rgb >> 8 & 0xff);
                if (red - green > best.first - best.second) best = {red, green};
            }
        }
        return best;
    }

    std::string snapshotPath() const { return tempPath(name_ + ".png"); }
    std::string picturePath() const { return tempPath(name_ + "-pointer.png"); }
    std::string receiverStatsPath() const { return tempPath(name_ + "-receiver.json"); }
    std::string senderStatsPath() const { return tempPath(name_ + "-sender.json"); }

    std::vector<std::string> sender_args_;
    std::unique_ptr<ChildProcess> receiver_, sender_;
    std::unique_ptr<RedCursorWindow> window_;
    std::optional<Rect> monitor_;
    std::pair<int, int> pointerInWindow_;
};

TEST_F(CursorXServerTest, WithTheOverlayTheReceiverHoldsThePictureUnderThePointerAndTheVideoHasNone) {
    startSender({"--cursor-overlay"});
    ASSERT_FALSE(HasFatalFailure());

    // Onto the display, over the root: its cursor is the first picture.
    moveOverRoot();
    ASSERT_TRUE(eventually([&] { return pictureLines() >= 1; })) << receiver_->output() << sender_->output();
    const std::string rootPicture = pictures()[0];
    EXPECT_EQ(rootPicture.find(kRedPictureLine), std::string::npos) << rootPicture;

    // Over the window: its red cursor, with its size and hot spot.
    moveOverWindow();
    ASSERT_TRUE(eventually([&] { return pictureLines() >= 2; })) << receiver_->output();
    EXPECT_NE(pictures()[1].find(kRedPictureLine), std::string::npos) << pictures()[1];
    // The file holds it too: opaque red on the left half.
    ASSERT_TRUE(eventually([&] {
        auto file = testing::readPng(picturePath());
        return file && file->width == kCursorSide && file->height == kCursorSide;
    })) << receiver_->output();
    const auto file = testing::readPng(picturePath());
    EXPECT_EQ(file->at(1, 1), 0xff0000u);
    EXPECT_EQ(file->at(kCursorSide / 2 - 1, kCursorSide - 1), 0xff0000u);

    // Back over the root: the former picture returns.
    moveOverRoot();
    ASSERT_TRUE(eventually([&] { return pictureLines() >= 3; })) << receiver_->output();
    EXPECT_EQ(pictures()[2], rootPicture);

    // Rest over the window for the snapshot, long enough for the rates'
    // windows to complete.
    moveOverWindow();
    ASSERT_TRUE(eventually([&] { return pictureLines() >= 4; })) << receiver_->output();
    std::this_thread::sleep_for(1500ms);
    finish();
    ASSERT_FALSE(HasFatalFailure());

    const auto stats = readJson(receiverStatsPath());
    ASSERT_FALSE(stats.is_discarded()) << receiver_->output();
    EXPECT_EQ(stats["cursorPicturesRejected"], 0);
    ASSERT_TRUE(stats["cursorPicture"].is_object()) << stats.dump(2);
    EXPECT_EQ(stats["cursorPicture"]["widthPixels"], kCursorSide);
    EXPECT_EQ(stats["cursorPicture"]["hotSpotX"], kHotSpotX);
    EXPECT_EQ(stats["cursorPicture"]["hotSpotY"], kHotSpotY);
    EXPECT_GE(stats["decodedFrames"].get<int>(), 1) << receiver_->output();

    // The receiver draws the pointer itself: the video has none.
    const auto [red, green] = reddestNearPointer();
    EXPECT_LT(red - green, 60) << "a pointer in the video: red " << red << ", green " << green;

    // The sender's figures show the pointer at work.
    const auto sender = readJson(senderStatsPath());
    ASSERT_FALSE(sender.is_discarded()) << sender_->output();
    EXPECT_EQ(sender["cursorModeSummaryText"], "Side Cursor Overlay + Shape Mirroring");
    EXPECT_NE(sender["cursorRefreshDriverMode"], "inactive");
    for (const char* key : {"cursorRefreshTicksPerSecondText", "cursorPollRequestsPerSecondText",
                            "cursorPollExecutionsPerSecondText", "cursorPacketsSentPerSecondText"}) {
        const std::string text = sender[key].get<std::string>();
        EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d+\.\d\d fps)"))) << key << ": " << text;
    }
    EXPECT_GT(std::stod(sender["cursorPollExecutionsPerSecondText"].get<std::string>()), 1.0)
        << sender["cursorPollExecutionsPerSecondText"];
    EXPECT_NE(sender_->output().find("Cursor Poll Executions: "), std::string::npos);
}

TEST_F(CursorXServerTest, WithoutTheOverlayThePointerIsDrawnIntoTheVideo) {
    startSender({"--cursor-overlay=off"});
    ASSERT_FALSE(HasFatalFailure());
    moveOverRoot();
    moveOverWindow();
    // Time for the frames that show the pointer at rest to arrive.
    std::this_thread::sleep_for(2s);
    finish();
    ASSERT_FALSE(HasFatalFailure());

    const auto stats = readJson(receiverStatsPath());
    ASSERT_FALSE(stats.is_discarded()) << receiver_->output();
    EXPECT_EQ(stats["cursorPicturesReceived"], 0);
    EXPECT_GE(stats["decodedFrames"].get<int>(), 1) << receiver_->output();
    const auto [red, green] = reddestNearPointer();
    EXPECT_GT(red, 150) << "no pointer in the video near it";
    EXPECT_LT(green, 90);
    EXPECT_EQ(readJson(senderStatsPath())["cursorModeSummaryText"], "Native Cursor Capture");
}

TEST_F(CursorXServerTest, WithTheArrowCursorThePictureIsTheArrowWhateverTheCursorOnScreen) {
    startSender({"--cursor-overlay", "--arrow-cursor"});
    ASSERT_FALSE(HasFatalFailure());
    moveOverRoot();
    ASSERT_TRUE(eventually([&] { return pictureLines() >= 1; })) << receiver_->output() << sender_->output();
    moveOverWindow();
    // Time for a changed picture to have arrived, were one sent.
    std::this_thread::sleep_for(1s);
    finish();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(pictures().size(), 1u) << receiver_->output();
    EXPECT_EQ(pictures()[0].find(kRedPictureLine), std::string::npos) << pictures()[0];
    EXPECT_EQ(readJson(senderStatsPath())["cursorModeSummaryText"], "Side Cursor Overlay + Arrow Cursor");
}

} // namespace
} // namespace pravex::e2e

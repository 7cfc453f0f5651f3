// pravex-pattern [--geometry WxH+X+Y] [--fps N] [--static | --ticker] [--blocks] [--time-code]
//                [--display NAME]
//
// Shows the test picture of pattern_image.hpp in an undecorated window at
// the given place (override-redirect, so no window manager moves it). It
// animates at N frames a second, sending the server only the band that moves
// (and everything after an exposure); with --static it draws frame 0 once and
// only redraws on exposure; with --ticker only a small block moves, so that
// every frame changes the screen at little cost to the X server (for
// capture benchmarks). --blocks shows the block picture instead: fixed
// colour blocks above a band that moves (only the band is redrawn). Prints
// "ready" on standard output once the first picture is on the screen. Runs
// until killed.
//
// --time-code draws, into every animated frame of the test picture, the
// moment it was sent to the server (CLOCK_MONOTONIC, microseconds) as the
// block code of time_code.hpp, so that whoever decodes the stream can tell
// how old each picture is.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <ctime>
#include <vector>

#include "pattern_image.hpp"
#include "time_code.hpp"

namespace {

struct Options {
    int width = 640;
    int height = 480;
    int x = 0;
    int y = 0;
    int fps = 60;
    bool still = false;
    bool ticker = false;
    bool blocks = false;
    bool timeCode = false;
    std::string display;
};

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr,
                 "pravex-pattern: %s\nusage: pravex-pattern [--geometry WxH+X+Y] [--fps N] [--static] "
                 "[--blocks] [--display NAME]\n",
                 message);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--geometry") {
            std::string g = value();
            char tail = 0;
            if (std::sscanf(g.c_str(), "%dx%d+%d+%d%c", &options.width, &options.height, &options.x, &options.y,
                            &tail) != 4 ||
                options.width < 1 || options.height < 1 || options.width > 16384 || options.height > 16384) {
                usage("bad --geometry, expected WxH+X+Y");
            }
        } else if (arg == "--fps") {
            options.fps = std::atoi(value().c_str());
            if (options.fps < 1 || options.fps > 1000) usage("bad --fps");
        } else if (arg == "--static") {
            options.still = true;
        } else if (arg == "--ticker") {
            options.ticker = true;
        } else if (arg == "--blocks") {
            options.blocks = true;
        } else if (arg == "--time-code") {
            options.timeCode = true;
        } else if (arg == "--display") {
            options.display = value();
        } else {
            usage(("unknown argument " + arg).c_str());
        }
    }
    if (options.blocks && options.ticker) usage("--blocks and --ticker do not go together");
    if (options.timeCode && (options.blocks || options.ticker || options.still)) {
        usage("--time-code goes with the animated test picture only");
    }
    if (options.timeCode && !pravex::pattern::timeCodePlace(options.width, options.height)) {
        usage("the picture is too small for --time-code");
    }
    return options;
}

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

class Painter {
public:
    Painter(xcb_connection_t* c, xcb_window_t window, xcb_gcontext_t gc, int width, int height, bool blocks,
            bool timeCode)
        : c_(c), window_(window), gc_(gc), width_(width), height_(height), blocks_(blocks), timeCode_(timeCode),
          pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
        // Leave room for the request header in every PutImage.
        const std::size_t maxBytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
        rowsPerRequest_ = std::max<std::size_t>(1, maxBytes / (static_cast<std::size_t>(width) * 4));
    }

    // The whole picture, or with onlyMoving only the rows that change
    // between frames (less work for us and the server).
    void draw(std::uint64_t frame, bool onlyMoving = false) {
        const std::int64_t bytesPerRow = static_cast<std::int64_t>(width_) * 4;
        pravex::pattern::RowSpan span{0, height_};
        if (blocks_) {
            if (onlyMoving) span.first = pravex::pattern::blocksBandTop(height_);
            pravex::pattern::renderBlocks(pixels_.data(), bytesPerRow, width_, height_, frame, span.first, span.end);
        } else {
            if (onlyMoving) span = pravex::pattern::movingRows(height_);
            pravex::pattern::renderRows(pixels_.data(), bytesPerRow, width_, height_, frame, span);
            if (timeCode_) {
                // The moment the picture leaves for the server.
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const auto microseconds =
                    static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
                pravex::pattern::drawTimeCode(pixels_.data(), bytesPerRow,
                                              *pravex::pattern::timeCodePlace(width_, height_), microseconds);
            }
        }
        for (int y = span.first; y < span.end; y += static_cast<int>(rowsPerRequest_)) {
            const int rows = std::min<int>(static_cast<int>(rowsPerRequest_), span.end - y);
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<std::uint16_t>(width_),
                          static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, 24,
                          static_cast<std::uint32_t>(static_cast<std::size_t>(rows) * width_ * 4),
                          pixels_.data() + static_cast<std::size_t>(y) * width_ * 4);
        }
        xcb_flush(c_);
    }

    // A 64x32 block that walks along the middle row, inverted pixels.
    void drawTicker(std::uint64_t frame) {
        const int w = std::min(64, width_);
        const int h = std::min(32, height_);
        const int span = std::max(1, width_ - w);
        const int x = static_cast<int>((frame * 8) % static_cast<std::uint64_t>(span));
        const int y = (height_ - h) / 2;
        block_.resize(static_cast<std::size_t>(w) * h * 4);
        for (int row = 0; row < h; ++row) {
            for (int col = 0; col < w; ++col) {
                const std::uint32_t rgb = pravex::pattern::pixel(x + col, y + row, width_, height_, 0) ^ 0xffffff;
                std::uint8_t* p = &block_[(static_cast<std::size_t>(row) * w + col) * 4];
                p[0] = static_cast<std::uint8_t>(rgb);
                p[1] = static_cast<std::uint8_t>(rgb >> 8);
                p[2] = static_cast<std::uint8_t>(rgb >> 16);
                p[3] = 0;
            }
        }
        // Put back what the previous block covered.
        if (lastTickerX_ >= 0) {
            const int rowBytes = width_ * 4;
            for (int row = 0; row < h; ++row) {
                xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<std::uint16_t>(w), 1,
                              static_cast<std::int16_t>(lastTickerX_), static_cast<std::int16_t>(y + row), 0, 24,
                              static_cast<std::uint32_t>(w * 4),
                              pixels_.data() + static_cast<std::size_t>(y + row) * rowBytes + lastTickerX_ * 4);
            }
        }
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0, 24,
                      static_cast<std::uint32_t>(block_.size()), block_.data());
        lastTickerX_ = x;
        xcb_flush(c_);
    }

private:
    xcb_connection_t* c_;
    xcb_window_t window_;
    xcb_gcontext_t gc_;
    int width_;
    int height_;
    bool blocks_;
    bool timeCode_;
    std::vector<std::uint8_t> pixels_;
    std::size_t rowsPerRequest_ = 1;
    std::vector<std::uint8_t> block_;
    int lastTickerX_ = -1;
};

// Waits until the server has handled everything sent so far.
void roundTrip(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, Disconnect> connection(
        xcb_connect(options.display.empty() ? nullptr : options.display.c_str(), &screenNumber));
    xcb_connection_t* c = connection.get();
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "pravex-pattern: cannot connect to the X server\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i)
        xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    if (screen->root_depth != 24) {
        std::fprintf(stderr, "pravex-pattern: needs a 24-bit screen (this one has %d)\n", screen->root_depth);
        return 1;
    }

    xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    const std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(options.x),
                      static_cast<std::int16_t>(options.y), static_cast<std::uint16_t>(options.width),
                      static_cast<std::uint16_t>(options.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      mask, values);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    xcb_map_window(c, window);
    xcb_flush(c);

    Painter painter(c, window, gc, options.width, options.height, options.blocks, options.timeCode);
    // The first exposure says the window is on the screen.
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const bool exposed = (event->response_type & 0x7f) == XCB_EXPOSE;
        std::free(event);
        if (exposed) break;
    }
    if (xcb_connection_has_error(c)) return 1;
    std::uint64_t frame = 0;
    painter.draw(frame);
    roundTrip(c);
    std::printf("ready\n");
    std::fflush(stdout);

    if (options.still) {
        while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
            const bool exposed = (event->response_type & 0x7f) == XCB_EXPOSE;
            std::free(event);
            if (exposed) painter.draw(0);
        }
        return xcb_connection_has_error(c) ? 1 : 0;
    }

    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.fps));
    auto next = Clock::now();
    for (;;) {
        next += interval;
        std::this_thread::sleep_until(next);
        bool exposed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            exposed = exposed || (event->response_type & 0x7f) == XCB_EXPOSE;
            std::free(event);
        }
        if (xcb_connection_has_error(c)) return 1;
        if (options.ticker) {
            if (exposed) painter.draw(0);
            painter.drawTicker(++frame);
        } else {
            // The still parts are drawn again only when the server lost them.
            painter.draw(++frame, !exposed);
        }
        // Keep at most one frame in flight, so that a slow server paces us.
        roundTrip(c);
    }
}

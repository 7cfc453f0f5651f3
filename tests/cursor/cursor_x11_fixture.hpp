#pragma once
// A private Xorg (scripts/xserver) per test suite, a connection to it and
// XTest input, for the pointer's X11 tests. Skips when no server can start
// on this machine, and fails there when the run requires one.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/private_x_server.hpp"
#include "x11/connection.hpp"

namespace pravex::testing {

// Polls condition until it holds or limit passes (events from another
// process have no completion to wait on).
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class CursorX11Fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = startPrivateXServer(kScript, &why_); }
    static void TearDownTestSuite() {
        stopPrivateXServer(kScript, display_);
        display_.clear();
    }

    void SetUp() override {
        if (display_.empty()) PRAVEX_SKIP_WITHOUT_XSERVER(why_);
        auto opened = x11::Connection::open(display_);
        ASSERT_TRUE(opened.ok());
        connection_ = std::make_unique<x11::Connection>(std::move(*opened));
    }

    // XTest motion, as xdotool mousemove makes it: the server moves the
    // pointer as if the mouse had, and raw events follow.
    void movePointer(int x, int y) {
        xcb_connection_t* c = connection_->get();
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection_->root(),
                            static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
        xcb_flush(c);
    }

    static constexpr const char* kScript = PRAVEX_SOURCE_DIR "/scripts/xserver";
    static inline std::string display_;
    static inline std::string why_;
    std::unique_ptr<x11::Connection> connection_;
};

} // namespace pravex::testing

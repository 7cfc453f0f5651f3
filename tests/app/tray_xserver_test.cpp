// The desktop application and a tray (notification area) that appears after
// it started, on a private X server: closing the main window then leaves the
// application running in the tray; without a tray, closing it quits.

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "e2e/process.hpp"
#include "e2e/x_session.hpp"

using namespace std::chrono_literals;

namespace pravex::e2e {
namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

// A panel's tray as the freedesktop system-tray protocol has it: the owner of
// the _NET_SYSTEM_TRAY_S0 selection, announced with a MANAGER message. It
// docks nothing; being there is what the application looks for.
class FakeTray {
public:
    FakeTray() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const xcb_atom_t selection = atom(connection_, "_NET_SYSTEM_TRAY_S0");
        xcb_set_selection_owner(connection_, window_, selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t manager = {};
        manager.response_type = XCB_CLIENT_MESSAGE;
        manager.format = 32;
        manager.window = screen->root;
        manager.type = atom(connection_, "MANAGER");
        manager.data.data32[0] = XCB_CURRENT_TIME;
        manager.data.data32[1] = selection;
        manager.data.data32[2] = window_;
        xcb_send_event(connection_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&manager));
        xcb_flush(connection_);
        auto owner =
            xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection), nullptr);
        owned_ = owner && owner->owner == window_;
        std::free(owner);
    }
    ~FakeTray() {
        if (connection_) xcb_disconnect(connection_);
    }
    bool owned() const { return owned_; }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    bool owned_ = false;
};

// The window manager's close button: WM_DELETE_WINDOW to the window.
void askToCloseOne(const std::string& windowID) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_client_message_event_t close = {};
    close.response_type = XCB_CLIENT_MESSAGE;
    close.format = 32;
    close.window = static_cast<xcb_window_t>(std::stoul(windowID));
    close.type = atom(c, "WM_PROTOCOLS");
    close.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    close.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, close.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&close));
    xcb_flush(c);
    xcb_disconnect(c);
}

// Every mapped window titled "Pravex" (the main window; its X id is not
// told apart from the other windows Qt names after the application), as a
// user clicks the close button again while nothing happens: the first
// program on a fresh server may miss a request made as its window appears.
void askToClose(const std::string&) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::istringstream ids(runTrimmed("xdotool search --onlyvisible --name '^Pravex$' 2>/dev/null"));
        bool any = false;
        for (std::string id; std::getline(ids, id);) {
            if (id.empty()) continue;
            any = true;
            askToCloseOne(id);
        }
        if (!any) return;
        std::this_thread::sleep_for(1s);
    }
}

class TrayXServerTest : public XServerSuite {
protected:
    void SetUp() override {
        XServerSuite::SetUp();
        if (IsSkipped()) return;
        runtimeDir_ = tempPath(name_ + "-run");
        useRuntimeDir(runtimeDir_);
        // No DNS-SD daemon and no session bus: the tray is the X11 one.
        hideSystemBus();
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) sessionBus_ = bus;
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        if (app_) app_->signal(SIGKILL);
        XServerSuite::TearDown();
        restoreSystemBus();
        if (sessionBus_) setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus_->c_str(), 1);
        std::filesystem::remove_all(runtimeDir_);
    }
    std::string startApplication() {
        app_ = std::make_unique<ChildProcess>(std::vector<std::string>{PRAVEX_PATH}, tempPath(name_ + "-app.log"));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string id = runTrimmed("xdotool search --onlyvisible --name '^Pravex$' 2>/dev/null | head -1");
            if (!id.empty()) {
                // Qt takes a close request once it has handled the window's
                // first exposure; a moment after the window shows is enough.
                std::this_thread::sleep_for(1s);
                return id;
            }
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    std::string runtimeDir_;
    std::optional<std::string> sessionBus_;
    std::unique_ptr<ChildProcess> app_;
};

TEST_F(TrayXServerTest, WithoutATrayClosingTheWindowQuits) {
    const std::string window = startApplication();
    ASSERT_FALSE(window.empty()) << app_->output();
    askToClose(window);
    EXPECT_EQ(app_->wait(20s), 0) << app_->output();
}

TEST_F(TrayXServerTest, ATrayThatAppearsLaterKeepsTheApplicationWhenTheWindowCloses) {
    const std::string window = startApplication();
    ASSERT_FALSE(window.empty()) << app_->output();
    FakeTray tray;
    ASSERT_TRUE(tray.owned());
    askToClose(window);
    EXPECT_FALSE(app_->wait(3s).has_value()) << "the application quit\n" << app_->output();
    EXPECT_TRUE(runTrimmed("xdotool search --onlyvisible --name '^Pravex$' 2>/dev/null").empty())
        << "the window closed";
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(20s), 0) << app_->output();
}

} // namespace
} // namespace pravex::e2e

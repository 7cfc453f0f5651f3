#pragma once
// A connection to an X server and the screen the display names. Every X11
// backend (virtual monitors, capture, pointer, cursor) opens its own: a
// backend that waits on the server then never holds up another one.
//
// Ownership: the Connection owns the xcb connection and disconnects when it
// is destroyed; it moves but does not copy. Pointers it hands out (get(),
// screen()) live as long as it does.
//
// Threads: xcb itself is thread-safe, so requests and replies may come from
// any thread. Events are not: the one thread that polls events owns them, and
// requests whose answer comes as an event belong on that thread too.
//
// A broken connection stays broken: hasFailed() turns true, replies come
// back null without an error, and the owner opens a new Connection.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "x11/reply.hpp"

namespace pravex::x11 {

struct ScreenSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// The display as messages show it: the name given, else $DISPLAY.
std::string shownDisplayName(const std::string& displayName);

class Connection {
public:
    // displayName as for xcb_connect (":50", "host:0.1"); empty means
    // $DISPLAY. Fails with cannotConnect or noScreen (whose value is the
    // screen number asked for).
    static Result<Connection> open(const std::string& displayName);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection() = default;

    // Never null.
    xcb_connection_t* get() const { return connection_.get(); }
    // The screen as the server described it when we connected; its size there
    // goes stale when the framebuffer changes (see currentScreenSize).
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }
    // The display as messages show it: the name given, else $DISPLAY.
    const std::string& shownName() const { return shownName_; }

    bool hasFailed() const { return xcb_connection_has_error(connection_.get()) != 0; }
    // connectionLost, naming the display.
    Error lostError() const;
    // Why a request failed: requestFailed ("refused to <what>", the X error
    // code as its value) when the server sent an error, else connectionLost.
    Error requestError(const RequestError& error, std::string_view what) const;
    // Whether the server offers the extension (xcb asks once and remembers).
    bool hasExtension(xcb_extension_t& extension) const;
    // The first event number of an extension the server offers, else 0.
    std::uint8_t firstEvent(xcb_extension_t& extension) const;
    void flush() const { xcb_flush(connection_.get()); }

    // The root window's size now. Fails with connectionLost.
    Result<ScreenSize> currentScreenSize() const;

private:
    struct Disconnect {
        void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
    };
    Connection(std::unique_ptr<xcb_connection_t, Disconnect> connection, xcb_screen_t* screen, std::string shownName)
        : connection_(std::move(connection)), screen_(screen), shownName_(std::move(shownName)) {}

    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    xcb_screen_t* screen_ = nullptr; // inside the connection's setup data
    std::string shownName_;
};

// Holds the server for this connection alone while alive, so that other
// clients see a change of several requests as one. Keep it short: every
// other client waits, including those this process talks to.
class ServerGrab {
public:
    explicit ServerGrab(const Connection& connection) : connection_(connection.get()) { xcb_grab_server(connection_); }
    ~ServerGrab() {
        xcb_ungrab_server(connection_);
        xcb_flush(connection_);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    xcb_connection_t* connection_;
};

} // namespace pravex::x11

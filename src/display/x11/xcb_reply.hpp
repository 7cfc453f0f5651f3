#pragma once
// Ownership of what xcb hands out: replies and errors are malloc'ed, the
// connection is closed with xcb_disconnect.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace pravex {

struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using XcbReply = std::unique_ptr<T, XcbFree>;
using XcbError = XcbReply<xcb_generic_error_t>;

// The error argument of a reply call whose caller only needs to know that
// there is no reply: the error is freed at the end of the statement instead
// of being queued as an event that nobody reads.
class XcbDiscardError {
public:
    XcbDiscardError() = default;
    XcbDiscardError(const XcbDiscardError&) = delete;
    XcbDiscardError& operator=(const XcbDiscardError&) = delete;
    ~XcbDiscardError() { std::free(error_); }
    operator xcb_generic_error_t**() { return &error_; }

private:
    xcb_generic_error_t* error_ = nullptr;
};

struct XcbDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// Holds the server for this connection alone while alive, so that other
// clients see a change of several requests as one.
class XcbServerGrab {
public:
    explicit XcbServerGrab(xcb_connection_t* connection) : connection_(connection) { xcb_grab_server(connection_); }
    ~XcbServerGrab() {
        xcb_ungrab_server(connection_);
        xcb_flush(connection_);
    }
    XcbServerGrab(const XcbServerGrab&) = delete;
    XcbServerGrab& operator=(const XcbServerGrab&) = delete;

private:
    xcb_connection_t* connection_;
};

} // namespace pravex

#pragma once
// Owners for what xcb hands out with malloc: replies, errors and events.
//
//   auto answer = x11::waitReply(xcb_get_geometry_reply, c, xcb_get_geometry(c, root));
//   if (!answer.reply) ... answer.error may say why (null when the
//                          connection broke: then no error ever comes)
//
// Waiting through waitReply or check() always collects the request's error,
// so no error of ours ends up in the event queue of whoever polls events.
// The helpers are free functions of the connection pointer: xcb is safe to
// use from several threads, and they keep no state.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <type_traits>

namespace pravex::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// A reply, error or event; null when there is none.
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;
using RequestError = Reply<xcb_generic_error_t>;
using Event = Reply<xcb_generic_event_t>;

template <class T> struct Answer {
    Reply<T> reply;     // null on failure
    RequestError error; // the server's error, when it sent one
};

// Waits for the reply to cookie, with the error when there is one.
template <class ReplyFunction, class Cookie>
auto waitReply(ReplyFunction function, xcb_connection_t* connection, Cookie cookie) {
    using T =
        std::remove_pointer_t<std::invoke_result_t<ReplyFunction, xcb_connection_t*, Cookie, xcb_generic_error_t**>>;
    xcb_generic_error_t* error = nullptr;
    Reply<T> reply(function(connection, cookie, &error));
    return Answer<T>{std::move(reply), RequestError(error)};
}

// Waits for a request sent with its _checked variant; the error, or null when
// the server accepted it (or the connection broke: ask the connection).
inline RequestError check(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
    return RequestError(xcb_request_check(connection, cookie));
}

} // namespace pravex::x11

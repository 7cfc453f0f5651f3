/*
 * Sends RandR change requests one at a time and turns each outcome into a Status or Result. A mode
 * is created, added to an output and only then shown with setCrtc; taking it down runs the other
 * way, CRTC off first, then off the output, then destroyed. The framebuffer must already cover a
 * CRTC's area when it is lit, so growing comes before setCrtc and shrinking after the CRTC is off
 * or moved.
 */
#include "display/x11/randr_modes.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "x11/reply.hpp"
#include "x11/x11_error.hpp"

namespace pravex {

namespace {

// Waits for a checked request: Ok, or why it failed.
Status checked(const x11::Connection& connection, xcb_void_cookie_t cookie, std::string_view what) {
    x11::RequestError error = x11::check(connection.get(), cookie);
    // A broken connection can leave no X error to read, so its state is tested too; otherwise a
    // request that never arrived would pass as Ok.
    if (error || connection.hasFailed()) return connection.requestError(error, what);
    return Ok{};
}

} // namespace

// The server chooses the mode's id and returns it in the reply. The caller must keep that id,
// since it is what destroyMode and the output requests take.
Result<xcb_randr_mode_t> createMode(const x11::Connection& connection, const CvtModeTiming& timing,
                                    const std::string& name) {
    xcb_randr_mode_info_t info{};
    // The protocol's geometry fields are 16 bits wide and the casts drop higher bits: 65536 would
    // become 0. Callers must keep sizes and totals at 65535 or below.
    info.width = static_cast<std::uint16_t>(timing.width);
    info.height = static_cast<std::uint16_t>(timing.height);
    info.dot_clock = timing.dotClockHz;
    info.hsync_start = static_cast<std::uint16_t>(timing.hsyncStart);
    info.hsync_end = static_cast<std::uint16_t>(timing.hsyncEnd);
    info.htotal = static_cast<std::uint16_t>(timing.htotal);
    info.vsync_start = static_cast<std::uint16_t>(timing.vsyncStart);
    info.vsync_end = static_cast<std::uint16_t>(timing.vsyncEnd);
    info.vtotal = static_cast<std::uint16_t>(timing.vtotal);
    info.name_len = static_cast<std::uint16_t>(name.size());
    // Each sync direction contributes exactly one flag, positive or negative.
    info.mode_flags = (timing.hsyncPositive ? XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE : XCB_RANDR_MODE_FLAG_HSYNC_NEGATIVE) |
                      (timing.vsyncPositive ? XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE : XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE);
    xcb_connection_t* c = connection.get();
    auto answer = x11::waitReply(
        xcb_randr_create_mode_reply, c,
        xcb_randr_create_mode(c, connection.root(), info, static_cast<std::uint32_t>(name.size()), name.data()));
    if (!answer.reply) return connection.requestError(answer.error, fmt::format("make the display mode {}", name));
    return answer.reply->mode;
}

void destroyMode(const x11::Connection& connection, xcb_randr_mode_t mode) {
    (void)x11::check(connection.get(), xcb_randr_destroy_mode_checked(connection.get(), mode));
}

// The server shows a mode only on outputs that list it, so this must succeed before setCrtc can
// use the mode there.
Status addOutputMode(const x11::Connection& connection, xcb_randr_output_t output, xcb_randr_mode_t mode) {
    return checked(connection, xcb_randr_add_output_mode_checked(connection.get(), output, mode),
                   "add a display mode to an output");
}

void deleteOutputMode(const x11::Connection& connection, xcb_randr_output_t output, xcb_randr_mode_t mode) {
    (void)x11::check(connection.get(), xcb_randr_delete_output_mode_checked(connection.get(), output, mode));
}

Status setCrtc(const x11::Connection& connection, xcb_randr_crtc_t crtc, xcb_timestamp_t configTimestamp, int x, int y,
               xcb_randr_mode_t mode, const std::vector<xcb_randr_output_t>& outputs) {
    xcb_connection_t* c = connection.get();
    auto answer = x11::waitReply(xcb_randr_set_crtc_config_reply, c,
                                 xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, configTimestamp,
                                                           static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                                           mode, XCB_RANDR_ROTATION_ROTATE_0,
                                                           static_cast<std::uint32_t>(outputs.size()), outputs.data()));
    if (!answer.reply) return connection.requestError(answer.error, "set a CRTC");
    // A reply alone is not success: this request reports some refusals in the status field, so
    // both paths have to be checked.
    if (answer.reply->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
        // Refused without an X error: the configuration changed since it
        // was read, or the server could not show the mode.
        return makeError(x11::X11ErrorCode::requestFailed,
                         fmt::format("The X server on display {} refused to set a CRTC (status {})",
                                     connection.shownName(), answer.reply->status));
    }
    return Ok{};
}

Result<x11::ScreenSize> framebufferLimit(const x11::Connection& connection) {
    xcb_connection_t* c = connection.get();
    auto answer =
        x11::waitReply(xcb_randr_get_screen_size_range_reply, c, xcb_randr_get_screen_size_range(c, connection.root()));
    if (!answer.reply) return connection.requestError(answer.error, "tell its screen size range");
    return x11::ScreenSize{answer.reply->max_width, answer.reply->max_height};
}

Status setFramebufferSize(const x11::Connection& connection, x11::ScreenSize size, double millimetersPerPixel) {
    // Physical size must not reach zero: one pixel at 25.4 / 96 mm is about 0.26, rounds to 0 and
    // is raised to 1, while 1920 pixels give 508.
    const auto mm = [&](int pixels) {
        return static_cast<std::uint32_t>(std::max<long>(1, std::lround(pixels * millimetersPerPixel)));
    };
    // The server refuses a size that would cut off a lit CRTC, and the error comes back to the
    // caller. Width and height must fit 16 bits.
    return checked(
        connection,
        xcb_randr_set_screen_size_checked(connection.get(), connection.root(), static_cast<std::uint16_t>(size.width),
                                          static_cast<std::uint16_t>(size.height), mm(size.width), mm(size.height)),
        "resize the framebuffer");
}

} // namespace pravex

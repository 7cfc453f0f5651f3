/*
 * Wraps RandR requests on one root window, copying replies into plain structs. The object holds
 * just the connection and the root and caches nothing, so each query asks the server again and a
 * returned snapshot can go stale. resources() supplies the ids and the configuration timestamp
 * that setCrtc needs. To show a new mode, create it, add it to an output, make the framebuffer
 * large enough and then set the CRTC.
 */
#include "display/x11/randr_screen.hpp"

#include <sys/uio.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cmath>

#include "display/x11/xcb_reply.hpp"

namespace pravex {

// Linear search by id; null when the snapshot has no such output. The pointer goes into the
// vector, so it holds only while this object lives and its outputs are not changed.
const RandrOutput* RandrResources::output(xcb_randr_output_t id) const {
    auto it = std::find_if(outputs.begin(), outputs.end(), [&](const RandrOutput& o) { return o.id == id; });
    return it == outputs.end() ? nullptr : &*it;
}

const RandrCrtc* RandrResources::crtc(xcb_randr_crtc_t id) const {
    auto it = std::find_if(crtcs.begin(), crtcs.end(), [&](const RandrCrtc& c) { return c.id == id; });
    return it == crtcs.end() ? nullptr : &*it;
}

// Looks up by exact name, unlike the two lookups by id; the first match wins if several modes
// share a name.
const RandrMode* RandrResources::mode(std::string_view name) const {
    auto it = std::find_if(modes.begin(), modes.end(), [&](const RandrMode& m) { return m.name == name; });
    return it == modes.end() ? nullptr : &*it;
}

std::optional<std::vector<RandrMonitor>> RandrScreen::monitors() {
    // The last argument, 0, asks for inactive monitors as well as active ones.
    XcbReply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root_, 0), XcbDiscardError{}));
    // None means the query failed, which is different from an empty list: that is a server with no
    // monitors.
    if (!reply) return std::nullopt;
    std::vector<RandrMonitor> monitors;
    // Entries vary in length because each carries its own output list, so the iterator must step
    // through them; plain array indexing would land in the wrong place.
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const auto& info = *it.data;
        RandrMonitor monitor{
            info.name, info.x, info.y, info.width, info.height, info.width_in_millimeters, info.height_in_millimeters,
            {}};
        // The ids lie inside the reply's buffer right after the fixed part of the entry, so they
        // are copied out.
        const auto* outputs = xcb_randr_monitor_info_outputs(it.data);
        monitor.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(it.data));
        monitors.push_back(std::move(monitor));
    }
    return monitors;
}

std::uint8_t RandrScreen::setMonitor(const RandrMonitor& monitor) {
    // The request by hand: the generated xcb_randr_set_monitor of libxcb
    // 1.15 sends malformed requests (the second one on a connection closes
    // it with a request-length error).
    xcb_randr_monitor_info_t info{};
    info.name = monitor.name;
    // Tells the server how many output ids follow the fixed part; it has to agree with the length
    // of the third part below.
    info.nOutput = static_cast<std::uint16_t>(monitor.outputs.size());
    info.x = static_cast<std::int16_t>(monitor.x);
    info.y = static_cast<std::int16_t>(monitor.y);
    info.width = static_cast<std::uint16_t>(monitor.width);
    info.height = static_cast<std::uint16_t>(monitor.height);
    info.width_in_millimeters = monitor.widthMillimeters;
    info.height_in_millimeters = monitor.heightMillimeters;
    xcb_randr_set_monitor_request_t request{};
    request.window = root_;
    // Counts the parts to send: the request and the monitor info, plus the output ids when there
    // are any. xcb itself fills in the opcodes and the request length.
    const xcb_protocol_request_t protocol = {
        .count = monitor.outputs.empty() ? 2u : 3u, .ext = &xcb_randr_id, .opcode = XCB_RANDR_SET_MONITOR, .isvoid = 1};
    // xcb_send_request uses the two entries before the parts it is given.
    iovec parts[5] = {};
    parts[2] = {&request, sizeof request};
    parts[3] = {&info, sizeof info};
    parts[4] = {const_cast<xcb_randr_output_t*>(monitor.outputs.data()),
                monitor.outputs.size() * sizeof(xcb_randr_output_t)};
    // The checked flag keeps an error for xcb_request_check to collect; without it the error would
    // turn up in the event queue instead. Passing parts + 2 leaves the two spare entries in front.
    const xcb_void_cookie_t cookie{xcb_send_request(connection_, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
    XcbError error(xcb_request_check(connection_, cookie));
    // An error is never reported as 0, the value for success, even if its code were 0.
    return error ? std::max<std::uint8_t>(error->error_code, 1) : 0;
}

// Waits for the server's answer but drops the error, so deleting a name that no longer exists does
// no harm.
void RandrScreen::deleteMonitor(xcb_atom_t name) {
    XcbError ignored(xcb_request_check(connection_, xcb_randr_delete_monitor_checked(connection_, root_, name)));
}

// Reads the lists of ids first, then the details of each CRTC and output. The result is all or
// nothing, so a caller never takes a missing entry for a free CRTC or output.
std::optional<RandrResources> RandrScreen::resources() {
    XcbReply<xcb_randr_get_screen_resources_current_reply_t> reply(xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, root_), XcbDiscardError{}));
    if (!reply) return std::nullopt;

    RandrResources resources;
    // Kept for setCrtc, so that the server can refuse a change based on an outdated configuration.
    resources.configTimestamp = reply->config_timestamp;

    const auto* modeInfos = xcb_randr_get_screen_resources_current_modes(reply.get());
    const auto modeCount = xcb_randr_get_screen_resources_current_modes_length(reply.get());
    const auto* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(reply.get()));
    const auto namesLength = static_cast<std::size_t>(xcb_randr_get_screen_resources_current_names_length(reply.get()));
    // All mode names come as one run of characters with no separators, in the order of the modes.
    // For "1920x1080800x600" with lengths 9 and 7, the offset goes 0, 9, 16.
    std::size_t offset = 0;
    for (int i = 0; i < modeCount; ++i) {
        // Cutting the length to what is left keeps offset at or below namesLength, so the
        // subtraction cannot wrap around and no read passes the end.
        const std::size_t length = std::min<std::size_t>(modeInfos[i].name_len, namesLength - offset);
        resources.modes.push_back({modeInfos[i].id, std::string(names + offset, length)});
        offset += length;
    }

    const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(reply.get());
    const auto crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(reply.get());
    // All requests, for CRTCs and then outputs, go out before any reply is read. The wait is then
    // about one round trip rather than one for each item.
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcCookies;
    for (int i = 0; i < crtcCount; ++i)
        crtcCookies.push_back(xcb_randr_get_crtc_info(connection_, crtcs[i], reply->config_timestamp));
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(reply.get());
    const auto outputCount = xcb_randr_get_screen_resources_current_outputs_length(reply.get());
    std::vector<xcb_randr_get_output_info_cookie_t> outputCookies;
    for (int i = 0; i < outputCount; ++i)
        outputCookies.push_back(xcb_randr_get_output_info(connection_, outputs[i], reply->config_timestamp));

    bool complete = true;
    for (int i = 0; i < crtcCount; ++i) {
        XcbReply<xcb_randr_get_crtc_info_reply_t> info(
            xcb_randr_get_crtc_info_reply(connection_, crtcCookies[i], XcbDiscardError{}));
        if (!info) {
            // The loop goes on after a failure so that the remaining replies are still collected
            // instead of staying queued on the connection.
            complete = false;
            continue;
        }
        RandrCrtc crtc{crtcs[i], info->mode, info->x, info->y, info->width, info->height, {}};
        const auto* driven = xcb_randr_get_crtc_info_outputs(info.get());
        crtc.outputs.assign(driven, driven + xcb_randr_get_crtc_info_outputs_length(info.get()));
        resources.crtcs.push_back(std::move(crtc));
    }
    for (int i = 0; i < outputCount; ++i) {
        XcbReply<xcb_randr_get_output_info_reply_t> info(
            xcb_randr_get_output_info_reply(connection_, outputCookies[i], XcbDiscardError{}));
        if (!info) {
            complete = false;
            continue;
        }
        RandrOutput output;
        output.id = outputs[i];
        output.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                           static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
        output.connection = info->connection;
        output.widthMillimeters = info->mm_width;
        output.heightMillimeters = info->mm_height;
        // Zero when no CRTC drives the output; the list below holds those that could.
        output.crtc = info->crtc;
        const auto* possible = xcb_randr_get_output_info_crtcs(info.get());
        output.possibleCrtcs.assign(possible, possible + xcb_randr_get_output_info_crtcs_length(info.get()));
        const auto* modes = xcb_randr_get_output_info_modes(info.get());
        output.modes.assign(modes, modes + xcb_randr_get_output_info_modes_length(info.get()));
        resources.outputs.push_back(std::move(output));
    }
    if (!complete) return std::nullopt;
    return resources;
}

// Creates the mode without attaching it to any output; addOutputMode does that. The casts keep
// only the low 16 bits, so sizes and totals must stay within 65535.
std::optional<xcb_randr_mode_t> RandrScreen::createMode(const CvtModeTiming& timing, const std::string& name) {
    xcb_randr_mode_info_t info{};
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
    info.mode_flags = (timing.hsyncPositive ? XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE : XCB_RANDR_MODE_FLAG_HSYNC_NEGATIVE) |
                      (timing.vsyncPositive ? XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE : XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE);
    XcbReply<xcb_randr_create_mode_reply_t> reply(xcb_randr_create_mode_reply(
        connection_,
        xcb_randr_create_mode(connection_, root_, info, static_cast<std::uint32_t>(name.size()), name.data()),
        XcbDiscardError{}));
    if (!reply) return std::nullopt;
    return reply->mode;
}

// The mode should be off every CRTC and output by now: the server refuses to destroy one in use,
// and that error is dropped here.
void RandrScreen::destroyMode(xcb_randr_mode_t mode) {
    XcbError ignored(xcb_request_check(connection_, xcb_randr_destroy_mode_checked(connection_, mode)));
}

bool RandrScreen::addOutputMode(xcb_randr_output_t output, xcb_randr_mode_t mode) {
    XcbError error(xcb_request_check(connection_, xcb_randr_add_output_mode_checked(connection_, output, mode)));
    return !error;
}

void RandrScreen::deleteOutputMode(xcb_randr_output_t output, xcb_randr_mode_t mode) {
    XcbError ignored(xcb_request_check(connection_, xcb_randr_delete_output_mode_checked(connection_, output, mode)));
}

// The position is sent as signed 16-bit values, so x and y must lie between -32768 and 32767.
bool RandrScreen::setCrtc(xcb_randr_crtc_t crtc, xcb_timestamp_t configTimestamp, std::int32_t x, std::int32_t y,
                          xcb_randr_mode_t mode, const std::vector<xcb_randr_output_t>& outputs) {
    XcbReply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
        connection_,
        xcb_randr_set_crtc_config(connection_, crtc, XCB_CURRENT_TIME, configTimestamp, static_cast<std::int16_t>(x),
                                  static_cast<std::int16_t>(y), mode, XCB_RANDR_ROTATION_ROTATE_0,
                                  static_cast<std::uint32_t>(outputs.size()), outputs.data()),
        XcbDiscardError{}));
    // A refusal can come as an X error, which leaves no reply, or as a reply with another status,
    // for instance when the timestamp is outdated. Both give false.
    return reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

// Asks for the root window's geometry because the size in the connection's setup data dates from
// connecting and does not follow later resizes.
std::optional<FramebufferSize> RandrScreen::framebufferSize() {
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), XcbDiscardError{}));
    if (!geometry) return std::nullopt;
    return FramebufferSize{geometry->width, geometry->height};
}

std::optional<FramebufferSize> RandrScreen::framebufferLimit() {
    XcbReply<xcb_randr_get_screen_size_range_reply_t> range(xcb_randr_get_screen_size_range_reply(
        connection_, xcb_randr_get_screen_size_range(connection_, root_), XcbDiscardError{}));
    if (!range) return std::nullopt;
    return FramebufferSize{range->max_width, range->max_height};
}

std::uint8_t RandrScreen::setFramebufferSize(FramebufferSize size, double millimetersPerPixel) {
    const auto mm = [&](std::uint32_t pixels) {
        // Rounds to whole millimeters but never below 1. At 25.4 / 96 mm a pixel, 1920 pixels give
        // 508.
        return static_cast<std::uint32_t>(std::max<long>(1, std::lround(pixels * millimetersPerPixel)));
    };
    XcbError error(xcb_request_check(
        connection_,
        xcb_randr_set_screen_size_checked(connection_, root_, static_cast<std::uint16_t>(size.width),
                                          static_cast<std::uint16_t>(size.height), mm(size.width), mm(size.height))));
    return error ? std::max<std::uint8_t>(error->error_code, 1) : 0;
}

// Creates the atom when the server does not have it yet, so a lookup leaves the name behind on the
// server.
std::optional<xcb_atom_t> RandrScreen::internAtom(const std::string& name) {
    XcbReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xffff)),
                        name.data()),
        XcbDiscardError{}));
    if (!atom) return std::nullopt;
    return atom->atom;
}

// An empty string stands for a failed lookup, such as an atom the server does not know.
std::string RandrScreen::atomName(xcb_atom_t atom) {
    XcbReply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), XcbDiscardError{}));
    if (!reply) return {};
    // The name in the reply has no terminating zero, so its length must be passed along.
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

} // namespace pravex

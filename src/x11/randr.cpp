#include "x11/randr.hpp"

#include <sys/uio.h>
#include <xcb/xcbext.h>

#include <algorithm>

#include <fmt/format.h>

#include "x11/x11_error.hpp"

namespace pravex::x11 {

namespace {

Error failure(const Connection& connection, const RequestError& error, std::string_view what) {
    if (!error) return connection.lostError();
    return makeError(X11ErrorCode::requestFailed, fmt::format("The X server on display {} refused to {} (X error {})",
                                                              connection.shownName(), what, error->error_code));
}

} // namespace

Rect Rect::clippedTo(ScreenSize screen) const {
    Rect out;
    out.x = std::clamp(x, 0, screen.width);
    out.y = std::clamp(y, 0, screen.height);
    out.width = std::clamp(right(), 0, screen.width) - out.x;
    out.height = std::clamp(bottom(), 0, screen.height) - out.y;
    return out;
}

Status requireRandr15(const Connection& connection) {
    xcb_connection_t* c = connection.get();
    if (!connection.hasExtension(xcb_randr_id)) {
        return makeError(X11ErrorCode::missingExtension,
                         fmt::format("The X server on display {} lacks RandR 1.5 monitors", connection.shownName()));
    }
    auto version = waitReply(xcb_randr_query_version_reply, c, xcb_randr_query_version(c, 1, 5));
    if (!version.reply) return failure(connection, version.error, "tell its RandR version");
    const auto& v = *version.reply;
    if (v.major_version < 1 || (v.major_version == 1 && v.minor_version < 5)) {
        return makeError(X11ErrorCode::missingExtension,
                         fmt::format("The X server on display {} lacks RandR 1.5 monitors (it has RandR {}.{})",
                                     connection.shownName(), v.major_version, v.minor_version));
    }
    return Ok{};
}

Result<std::vector<Monitor>> listMonitors(const Connection& connection, MonitorSelection selection) {
    xcb_connection_t* c = connection.get();
    auto answer = waitReply(xcb_randr_get_monitors_reply, c,
                            xcb_randr_get_monitors(c, connection.root(), selection == MonitorSelection::active));
    if (!answer.reply) return failure(connection, answer.error, "list its monitors");
    std::vector<Monitor> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(answer.reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& info = *it.data;
        Monitor monitor;
        monitor.name = info.name;
        monitor.primary = info.primary != 0;
        monitor.automatic = info.automatic != 0;
        monitor.rect = Rect{info.x, info.y, info.width, info.height};
        monitor.widthMillimeters = info.width_in_millimeters;
        monitor.heightMillimeters = info.height_in_millimeters;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(&info);
        monitor.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(&info));
        monitors.push_back(std::move(monitor));
    }
    return monitors;
}

void putPrimaryFirst(std::vector<Monitor>& monitors) {
    std::stable_partition(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
}

const Monitor* findMonitor(const std::vector<Monitor>& monitors, DisplayID id) {
    auto found = std::find_if(monitors.begin(), monitors.end(), [id](const Monitor& m) { return m.name == id; });
    return found == monitors.end() ? nullptr : &*found;
}

Status setMonitor(const Connection& connection, const Monitor& monitor) {
    xcb_randr_monitor_info_t info{};
    info.name = monitor.name;
    info.primary = monitor.primary;
    info.automatic = monitor.automatic;
    info.nOutput = static_cast<std::uint16_t>(monitor.outputs.size());
    info.x = static_cast<std::int16_t>(monitor.rect.x);
    info.y = static_cast<std::int16_t>(monitor.rect.y);
    info.width = static_cast<std::uint16_t>(monitor.rect.width);
    info.height = static_cast<std::uint16_t>(monitor.rect.height);
    info.width_in_millimeters = monitor.widthMillimeters;
    info.height_in_millimeters = monitor.heightMillimeters;
    xcb_randr_set_monitor_request_t request{};
    request.window = connection.root();
    // Sent by hand: the generated xcb_randr_set_monitor of libxcb 1.15 sends
    // malformed requests, which make the server close the connection.
    static const xcb_protocol_request_t protocol = {
        .count = 3, .ext = &xcb_randr_id, .opcode = XCB_RANDR_SET_MONITOR, .isvoid = 1};
    // xcb_send_request uses the two entries before the parts it is given.
    iovec parts[5] = {};
    parts[2] = {&request, sizeof request};
    parts[3] = {&info, sizeof info};
    parts[4] = {const_cast<xcb_randr_output_t*>(monitor.outputs.data()),
                monitor.outputs.size() * sizeof(xcb_randr_output_t)};
    xcb_void_cookie_t cookie{xcb_send_request(connection.get(), XCB_REQUEST_CHECKED, parts + 2, &protocol)};
    RequestError error = check(connection.get(), cookie);
    if (error || connection.hasFailed()) return failure(connection, error, "set a monitor");
    return Ok{};
}

Status deleteMonitor(const Connection& connection, DisplayID id) {
    RequestError error =
        check(connection.get(), xcb_randr_delete_monitor_checked(connection.get(), connection.root(), id));
    if (error || connection.hasFailed()) return failure(connection, error, "delete a monitor");
    return Ok{};
}

Result<xcb_atom_t> internAtom(const Connection& connection, std::string_view name) {
    xcb_connection_t* c = connection.get();
    const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xffff));
    auto answer = waitReply(xcb_intern_atom_reply, c, xcb_intern_atom(c, 0, length, name.data()));
    if (!answer.reply) return failure(connection, answer.error, fmt::format("make the atom \"{}\"", name));
    return answer.reply->atom;
}

std::optional<std::string> atomName(const Connection& connection, xcb_atom_t atom) {
    xcb_connection_t* c = connection.get();
    auto answer = waitReply(xcb_get_atom_name_reply, c, xcb_get_atom_name(c, atom));
    if (!answer.reply) return std::nullopt;
    return std::string(xcb_get_atom_name_name(answer.reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(answer.reply.get())));
}

void selectMonitorChanges(const Connection& connection) {
    xcb_randr_select_input(connection.get(), connection.root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
}

bool isMonitorChange(const Connection& connection, const xcb_generic_event_t& event) {
    const std::uint8_t base = connection.firstEvent(xcb_randr_id);
    if (base == 0) return false;
    const std::uint8_t type = event.response_type & 0x7f;
    return type == base + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == base + XCB_RANDR_NOTIFY;
}

} // namespace pravex::x11

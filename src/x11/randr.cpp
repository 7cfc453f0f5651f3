/*
 * Translates between RandR's wire data and plain structs: it lists, sets and deletes monitors, and
 * reads outputs, CRTCs and modes into one snapshot. Replies are copied out before they are freed,
 * so the results do not depend on the connection. Inside a ScreenResources the objects refer to
 * each other by server ID, and its lookup methods resolve those IDs within the same snapshot.
 * Changes are noticed through events: selectMonitorChanges() asks for them and isMonitorChange()
 * recognises them.
 */
#include "x11/randr.hpp"

#include <sys/uio.h>
#include <xcb/xcbext.h>

#include <algorithm>

#include <fmt/format.h>

#include "x11/x11_error.hpp"

namespace pravex::x11 {

Rect Rect::clippedTo(ScreenSize screen) const {
    Rect out;
    // Both edges are clamped and the size is taken from the results. On a screen 1920 wide, x =
    // -100 with width 500 has its right edge at 400 and becomes x = 0, width 400. With x = 2000
    // and width 300 both edges land on 1920, so the width is 0.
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
    if (!version.reply) return connection.requestError(version.error, "tell its RandR version");
    const auto& v = *version.reply;
    // 1.4 is refused, while 1.5 and any 2.x pass; the minor number counts only when the major is
    // 1.
    if (v.major_version < 1 || (v.major_version == 1 && v.minor_version < 5)) {
        return makeError(X11ErrorCode::missingExtension,
                         fmt::format("The X server on display {} lacks RandR 1.5 monitors (it has RandR {}.{})",
                                     connection.shownName(), v.major_version, v.minor_version),
                         {v.major_version, v.minor_version});
    }
    return Ok{};
}

Result<std::vector<Monitor>> listMonitors(const Connection& connection, MonitorSelection selection) {
    xcb_connection_t* c = connection.get();
    // The last argument asks the server for active monitors only, so the filtering happens there
    // and not here.
    auto answer = waitReply(xcb_randr_get_monitors_reply, c,
                            xcb_randr_get_monitors(c, connection.root(), selection == MonitorSelection::active));
    if (!answer.reply) return connection.requestError(answer.error, "list its monitors");
    std::vector<Monitor> monitors;
    // Each record is followed by its own output IDs and so varies in length; the iterator steps
    // over them, where plain indexing would land inside the list.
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
        // The IDs lie inside the reply, which is freed on return, so they are copied.
        monitor.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(&info));
        monitors.push_back(std::move(monitor));
    }
    return monitors;
}

void putPrimaryFirst(std::vector<Monitor>& monitors) {
    // A stable partition keeps the server's order among the rest: A, B (primary), C becomes B, A,
    // C.
    std::stable_partition(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
}

const Monitor* findMonitor(const std::vector<Monitor>& monitors, DisplayID id) {
    auto found = std::find_if(monitors.begin(), monitors.end(), [id](const Monitor& m) { return m.name == id; });
    // Points into the caller's vector, so it is valid only until that vector changes or goes away.
    return found == monitors.end() ? nullptr : &*found;
}

Status setMonitor(const Connection& connection, const Monitor& monitor) {
    xcb_randr_monitor_info_t info{};
    info.name = monitor.name;
    info.primary = monitor.primary;
    info.automatic = monitor.automatic;
    // Must equal the number of IDs sent in the third part below, since the server uses it to read
    // them.
    info.nOutput = static_cast<std::uint16_t>(monitor.outputs.size());
    // The protocol has 16-bit fields here: positions must lie in -32768 to 32767 and sizes in 0 to
    // 65535 to arrive unchanged.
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
    // The three parts go out back to back as one request: the fixed head, the monitor record and
    // the output IDs. With two outputs that is 8 + 24 + 8 = 40 bytes. xcb fills in the opcodes and
    // the length of the head itself.
    parts[2] = {&request, sizeof request};
    parts[3] = {&info, sizeof info};
    // iovec has no const pointer, hence the cast; the IDs are only read. Without outputs this part
    // has length 0.
    parts[4] = {const_cast<xcb_randr_output_t*>(monitor.outputs.data()),
                monitor.outputs.size() * sizeof(xcb_randr_output_t)};
    // The checked flag keeps a refusal for check(); without it the error would turn up among the
    // events.
    xcb_void_cookie_t cookie{xcb_send_request(connection.get(), XCB_REQUEST_CHECKED, parts + 2, &protocol)};
    RequestError error = check(connection.get(), cookie);
    // A lost connection gives no X error, so both are tested; requestError() then reports a null
    // error as connectionLost.
    if (error || connection.hasFailed()) return connection.requestError(error, "set a monitor");
    return Ok{};
}

Status deleteMonitor(const Connection& connection, DisplayID id) {
    RequestError error =
        check(connection.get(), xcb_randr_delete_monitor_checked(connection.get(), connection.root(), id));
    // As in setMonitor(), a missing error proves success only while the connection still works.
    if (error || connection.hasFailed()) return connection.requestError(error, "delete a monitor");
    return Ok{};
}

const Output* ScreenResources::output(xcb_randr_output_t id) const {
    auto it = std::find_if(outputs.begin(), outputs.end(), [&](const Output& o) { return o.id == id; });
    // This pointer and those from the lookups below lead into the snapshot's own vectors, so the
    // ScreenResources must outlive them and stay unchanged.
    return it == outputs.end() ? nullptr : &*it;
}

const Crtc* ScreenResources::crtc(xcb_randr_crtc_t id) const {
    auto it = std::find_if(crtcs.begin(), crtcs.end(), [&](const Crtc& c) { return c.id == id; });
    return it == crtcs.end() ? nullptr : &*it;
}

const Mode* ScreenResources::mode(xcb_randr_mode_t id) const {
    auto it = std::find_if(modes.begin(), modes.end(), [&](const Mode& m) { return m.id == id; });
    return it == modes.end() ? nullptr : &*it;
}

const Mode* ScreenResources::mode(std::string_view name) const {
    // When several modes share a name, the first in the server's order wins.
    auto it = std::find_if(modes.begin(), modes.end(), [&](const Mode& m) { return m.name == name; });
    return it == modes.end() ? nullptr : &*it;
}

const Crtc* ScreenResources::crtcShowing(const Monitor& monitor) const {
    for (xcb_randr_output_t id : monitor.outputs) {
        const Output* shown = output(id);
        // An output that is off has CRTC 0, and an ID that is not in the snapshot gives null;
        // either way the search goes on with the monitor's next output.
        const Crtc* driving = shown && shown->crtc != 0 ? crtc(shown->crtc) : nullptr;
        if (driving && driving->mode != 0) return driving;
    }
    return nullptr;
}

Result<ScreenResources> screenResources(const Connection& connection) {
    xcb_connection_t* c = connection.get();
    // The "current" request returns what the server already knows, without making it probe the
    // hardware for new screens.
    auto answer = waitReply(xcb_randr_get_screen_resources_current_reply, c,
                            xcb_randr_get_screen_resources_current(c, connection.root()));
    if (!answer.reply) return connection.requestError(answer.error, "list its outputs");
    const auto* reply = answer.reply.get();

    ScreenResources resources;
    resources.configTimestamp = reply->config_timestamp;

    const xcb_randr_mode_info_t* modeInfos = xcb_randr_get_screen_resources_current_modes(reply);
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(reply);
    // All mode names come as one run of characters without terminators, cut up by each mode's
    // name_len. "1024x768800x600" with lengths 8 and 7 gives "1024x768" at offset 0 and "800x600"
    // at offset 8.
    const auto* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(reply));
    const auto namesLength = static_cast<std::size_t>(xcb_randr_get_screen_resources_current_names_length(reply));
    std::size_t offset = 0;
    for (int i = 0; i < modeCount; ++i) {
        const xcb_randr_mode_info_t& info = modeInfos[i];
        // Limiting the length to what is left keeps offset from passing namesLength, so the
        // subtraction cannot wrap and no read leaves the block.
        const std::size_t length = std::min<std::size_t>(info.name_len, namesLength - offset);
        Mode mode;
        mode.id = info.id;
        mode.name.assign(names + offset, length);
        mode.width = info.width;
        mode.height = info.height;
        // Totals include the blanking around the picture: a 148500000 Hz clock over 2200 x 1125
        // gives 60 Hz. The cast comes first because the product of two 16-bit totals can exceed an
        // int.
        const double pixelsPerFrame = static_cast<double>(info.htotal) * info.vtotal;
        mode.refreshRate = pixelsPerFrame > 0 ? info.dot_clock / pixelsPerFrame : 0;
        resources.modes.push_back(std::move(mode));
        offset += length;
    }

    // Every CRTC and output asked for before the first answer is read: one
    // round trip, not one per object.
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(reply);
    const int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(reply);
    // Cookies keep the order of the ID array, so answer i below belongs to crtcs[i]; the outputs
    // work the same way.
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcCookies;
    for (int i = 0; i < crtcCount; ++i)
        crtcCookies.push_back(xcb_randr_get_crtc_info(c, crtcs[i], reply->config_timestamp));
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(reply);
    const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(reply);
    std::vector<xcb_randr_get_output_info_cookie_t> outputCookies;
    for (int i = 0; i < outputCount; ++i)
        outputCookies.push_back(xcb_randr_get_output_info(c, outputs[i], reply->config_timestamp));

    // Every answer is collected even after a failure, so that none is left
    // to arrive as an event.
    std::optional<Error> failed;
    for (int i = 0; i < crtcCount; ++i) {
        auto info = waitReply(xcb_randr_get_crtc_info_reply, c, crtcCookies[i]);
        if (!info.reply) {
            // Only the first failure is kept for the caller; later ones are often just its
            // consequence on a lost connection.
            if (!failed) failed = connection.requestError(info.error, "describe a CRTC");
            continue;
        }
        Crtc crtc;
        crtc.id = crtcs[i];
        crtc.mode = info.reply->mode;
        crtc.rect = Rect{info.reply->x, info.reply->y, info.reply->width, info.reply->height};
        const xcb_randr_output_t* driven = xcb_randr_get_crtc_info_outputs(info.reply.get());
        crtc.outputs.assign(driven, driven + xcb_randr_get_crtc_info_outputs_length(info.reply.get()));
        resources.crtcs.push_back(std::move(crtc));
    }
    for (int i = 0; i < outputCount; ++i) {
        auto info = waitReply(xcb_randr_get_output_info_reply, c, outputCookies[i]);
        if (!info.reply) {
            if (!failed) failed = connection.requestError(info.error, "describe an output");
            continue;
        }
        const auto* data = info.reply.get();
        Output output;
        output.id = outputs[i];
        // The name is counted, not null-terminated, so its length has to come from the reply.
        output.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(data)),
                           static_cast<std::size_t>(xcb_randr_get_output_info_name_length(data)));
        output.connection = data->connection;
        output.widthMillimeters = data->mm_width;
        output.heightMillimeters = data->mm_height;
        output.crtc = data->crtc;
        const xcb_randr_crtc_t* possible = xcb_randr_get_output_info_crtcs(data);
        output.possibleCrtcs.assign(possible, possible + xcb_randr_get_output_info_crtcs_length(data));
        const xcb_randr_mode_t* modes = xcb_randr_get_output_info_modes(data);
        output.modes.assign(modes, modes + xcb_randr_get_output_info_modes_length(data));
        resources.outputs.push_back(std::move(output));
    }
    // One unreadable object discards the whole snapshot; otherwise a lookup would return null for
    // something the server does have.
    if (failed) return *failed;
    return resources;
}

Result<xcb_atom_t> internAtom(const Connection& connection, std::string_view name) {
    xcb_connection_t* c = connection.get();
    // The request has a 16-bit length, so longer names are cut to 65535 bytes. The limit comes
    // before the cast, which would turn 65536 into 0.
    const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xffff));
    // The 0 lets the server create a missing atom. The name needs no terminator, as its length is
    // passed along.
    auto answer = waitReply(xcb_intern_atom_reply, c, xcb_intern_atom(c, 0, length, name.data()));
    if (!answer.reply) return connection.requestError(answer.error, fmt::format("make the atom \"{}\"", name));
    return answer.reply->atom;
}

std::optional<std::string> atomName(const Connection& connection, xcb_atom_t atom) {
    xcb_connection_t* c = connection.get();
    auto answer = waitReply(xcb_get_atom_name_reply, c, xcb_get_atom_name(c, atom));
    // A lost connection ends here too, so a caller who must tell it from an unknown atom asks
    // hasFailed().
    if (!answer.reply) return std::nullopt;
    return std::string(xcb_get_atom_name_name(answer.reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(answer.reply.get())));
}

void selectMonitorChanges(const Connection& connection) {
    // Nothing waits for an answer here, and xcb buffers requests: this one goes out with the next
    // flush or the next call that waits for a reply.
    xcb_randr_select_input(connection.get(), connection.root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
}

bool isMonitorChange(const Connection& connection, const xcb_generic_event_t& event) {
    const std::uint8_t base = connection.firstEvent(xcb_randr_id);
    // Without this test a base of 0 would make type 0, which marks an X error in the event queue,
    // pass for a screen change.
    if (base == 0) return false;
    const std::uint8_t type = event.response_type & 0x7f;
    // RandR has two event codes, counted from the base: with base 89 they are 89 for screen
    // changes and 90 for the rest. CRTC, output and resource changes share the second and differ
    // by a subcode, which does not matter here.
    return type == base + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == base + XCB_RANDR_NOTIFY;
}

} // namespace pravex::x11

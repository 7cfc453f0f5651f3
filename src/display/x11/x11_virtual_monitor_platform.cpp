#include "display/x11/x11_virtual_monitor_platform.hpp"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace pravex {

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct Monitor {
    xcb_atom_t name = XCB_ATOM_NONE;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t widthMillimeters = 0;
    std::uint32_t heightMillimeters = 0;

    std::int64_t right() const { return std::int64_t{x} + width; }
    std::int64_t bottom() const { return std::int64_t{y} + height; }
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

bool overlaps(const Monitor& a, const Monitor& b) {
    return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

// The leftmost place, right of every monitor of the desktop itself, where a
// width x height monitor at the top covers no other. It reuses the room of
// our monitors that have gone, so that sessions in a row (the new display
// made while the old one is still retiring) do not walk off the far end of
// the framebuffer.
std::int32_t freeSpot(const std::vector<Monitor>& others, const std::set<xcb_atom_t>& ours, std::uint32_t width,
                      std::uint32_t height) {
    std::int64_t floor = 0;
    for (const auto& other : others) {
        if (!ours.contains(other.name)) floor = std::max(floor, other.right());
    }
    std::vector<std::int64_t> candidates{floor};
    for (const auto& other : others) {
        if (ours.contains(other.name) && other.right() > floor) candidates.push_back(other.right());
    }
    std::sort(candidates.begin(), candidates.end());
    for (auto x : candidates) {
        Monitor probe;
        probe.x = static_cast<std::int32_t>(x);
        probe.width = width;
        probe.height = height;
        if (std::none_of(others.begin(), others.end(), [&](const Monitor& m) { return overlaps(m, probe); })) {
            return probe.x;
        }
    }
    return static_cast<std::int32_t>(candidates.back());
}

Error platformError(VirtualMonitorPlatformError code, std::string text) {
    return makeVirtualMonitorPlatformError(code, std::move(text));
}

class X11VirtualMonitorPlatform final : public VirtualMonitorPlatform {
public:
    explicit X11VirtualMonitorPlatform(std::string displayName) : displayName_(std::move(displayName)) {}

    Status open() override {
        if (connection_ && !xcb_connection_has_error(connection_.get())) return Ok{};
        connection_.reset();
        own_.clear();

        const char* requested = displayName_.empty() ? nullptr : displayName_.c_str();
        const char* env = std::getenv("DISPLAY");
        const std::string shown = requested ? displayName_ : (env && *env ? env : "(DISPLAY is not set)");
        int screenNumber = 0;
        Connection connection(xcb_connect(requested, &screenNumber));
        if (xcb_connection_has_error(connection.get())) {
            return platformError(VirtualMonitorPlatformError::noDisplayServer,
                                 fmt::format("Cannot connect to X display {}", shown));
        }

        const auto* extension = xcb_get_extension_data(connection.get(), &xcb_randr_id);
        if (!extension || !extension->present) {
            return platformError(
                VirtualMonitorPlatformError::unsupported,
                fmt::format("X display {} has no RandR extension; virtual monitors need RandR 1.5", shown));
        }
        XcbReply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(connection.get(), xcb_randr_query_version(connection.get(), 1, 5), nullptr));
        if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
            return platformError(VirtualMonitorPlatformError::unsupported,
                                 fmt::format("X display {} has RandR {}.{}; virtual monitors need RandR 1.5", shown,
                                             version ? version->major_version : 0,
                                             version ? version->minor_version : 0));
        }

        auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
        for (int i = 0; i < screenNumber && roots.rem > 0; ++i)
            xcb_screen_next(&roots);
        if (roots.rem == 0) {
            return platformError(VirtualMonitorPlatformError::noDisplayServer,
                                 fmt::format("X display {} has no screen {}", shown, screenNumber));
        }
        root_ = roots.data->root;
        // Keep the server's pixel density when the framebuffer changes size.
        millimetersPerPixel_ = roots.data->width_in_pixels > 0 && roots.data->width_in_millimeters > 0
                                   ? static_cast<double>(roots.data->width_in_millimeters) / roots.data->width_in_pixels
                                   : 25.4 / 96.0;
        connection_ = std::move(connection);
        return Ok{};
    }

    Result<std::uint32_t> createMonitor(const VirtualDisplayDescriptor& descriptor, std::uint32_t width,
                                        std::uint32_t height, const std::vector<std::uint32_t>& reserved) override {
        if (auto opened = open(); !opened) return opened.error();
        auto monitors = listMonitors();
        if (!monitors) return monitors.error();

        auto name = freeName(descriptor.name, *monitors, reserved);
        if (!name) return name.error();

        Monitor monitor;
        monitor.name = *name;
        monitor.x = freeSpot(*monitors, own_, width, height);
        monitor.width = width;
        monitor.height = height;
        monitor.widthMillimeters = static_cast<std::uint32_t>(std::lround(descriptor.widthMillimeters));
        monitor.heightMillimeters = static_cast<std::uint32_t>(std::lround(descriptor.heightMillimeters));

        if (own_.empty()) {
            // What the desktop was before we grew it: never shrink below this.
            auto current = framebufferSize();
            if (!current) return current.error();
            baseline_ = *current;
        }
        if (auto placed = place(monitor); !placed) {
            shrinkToFit();
            return placed.error();
        }
        own_.insert(monitor.name);
        return monitor.name;
    }

    Status resizeMonitor(std::uint32_t id, std::uint32_t width, std::uint32_t height) override {
        if (auto opened = open(); !opened) return opened.error();
        auto monitors = listMonitors();
        if (!monitors) return monitors.error();
        auto it = std::find_if(monitors->begin(), monitors->end(), [&](const Monitor& m) { return m.name == id; });
        if (it == monitors->end()) {
            return platformError(VirtualMonitorPlatformError::monitorGone,
                                 fmt::format("Monitor {} is no longer on the X server", id));
        }
        const Monitor before = *it;
        Monitor monitor = before;
        monitors->erase(it);
        monitor.width = width;
        monitor.height = height;
        // Growing in place must not cover a neighbour (another virtual
        // display still being retired): move to free room instead.
        if (std::any_of(monitors->begin(), monitors->end(), [&](const Monitor& m) { return overlaps(m, monitor); })) {
            monitor.x = freeSpot(*monitors, own_, width, height);
            monitor.y = 0;
        }
        auto placed = place(monitor, &before);
        shrinkToFit();
        return placed;
    }

    void releaseMonitor(std::uint32_t id, bool deleteMonitor) override {
        if (!connection_ || xcb_connection_has_error(connection_.get())) return;
        if (deleteMonitor) {
            // Already gone is fine: the space is given back all the same.
            XcbReply<xcb_generic_error_t> error(
                xcb_request_check(connection_.get(), xcb_randr_delete_monitor_checked(connection_.get(), root_, id)));
        }
        own_.erase(id);
        shrinkToFit();
    }

    Result<std::vector<std::uint32_t>> monitorIDs() override {
        if (!connection_ || xcb_connection_has_error(connection_.get())) {
            return platformError(VirtualMonitorPlatformError::noDisplayServer, "The X server connection is lost");
        }
        auto monitors = listMonitors();
        if (!monitors) return monitors.error();
        std::vector<std::uint32_t> ids;
        for (const auto& m : *monitors)
            ids.push_back(m.name);
        return ids;
    }

private:
    Result<std::vector<Monitor>> listMonitors() {
        XcbReply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
            connection_.get(), xcb_randr_get_monitors(connection_.get(), root_, 0), nullptr));
        if (!reply) {
            const auto code = xcb_connection_has_error(connection_.get()) ? VirtualMonitorPlatformError::noDisplayServer
                                                                          : VirtualMonitorPlatformError::requestFailed;
            return platformError(code, "Cannot read the X server's monitors");
        }
        std::vector<Monitor> monitors;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            const auto& info = *it.data;
            monitors.push_back({info.name, info.x, info.y, info.width, info.height, info.width_in_millimeters,
                                info.height_in_millimeters});
        }
        return monitors;
    }

    Result<xcb_atom_t> freeName(const std::string& base, const std::vector<Monitor>& monitors,
                                const std::vector<std::uint32_t>& reserved) {
        // Setting a monitor whose name exists replaces that monitor, so a
        // second display alive next to a retiring one needs a name of its own.
        for (int n = 1; n <= 64; ++n) {
            const auto name = n == 1 ? base : fmt::format("{} {}", base, n);
            XcbReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
                connection_.get(),
                xcb_intern_atom(connection_.get(), 0,
                                static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xffff)), name.data()),
                nullptr));
            if (!atom) {
                return platformError(VirtualMonitorPlatformError::requestFailed,
                                     fmt::format("Cannot make the X atom \"{}\"", name));
            }
            const auto id = atom->atom;
            const bool taken =
                std::any_of(monitors.begin(), monitors.end(), [&](const Monitor& m) { return m.name == id; }) ||
                std::find(reserved.begin(), reserved.end(), id) != reserved.end();
            if (!taken) return id;
        }
        return platformError(VirtualMonitorPlatformError::requestFailed,
                             fmt::format("Every monitor name from \"{}\" to \"{} 64\" is taken", base, base));
    }

    Result<Size> framebufferSize() {
        XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection_.get(), xcb_get_geometry(connection_.get(), root_), nullptr));
        if (!geometry) {
            return platformError(VirtualMonitorPlatformError::noDisplayServer, "Cannot read the X screen's size");
        }
        return Size{geometry->width, geometry->height};
    }

    Result<Size> framebufferLimit() {
        XcbReply<xcb_randr_get_screen_size_range_reply_t> range(xcb_randr_get_screen_size_range_reply(
            connection_.get(), xcb_randr_get_screen_size_range(connection_.get(), root_), nullptr));
        if (!range) {
            return platformError(VirtualMonitorPlatformError::requestFailed, "Cannot read the X screen's size limits");
        }
        return Size{range->max_width, range->max_height};
    }

    Status setFramebufferSize(Size size) {
        const auto mm = [&](std::uint32_t pixels) {
            return static_cast<std::uint32_t>(std::max<long>(1, std::lround(pixels * millimetersPerPixel_)));
        };
        XcbReply<xcb_generic_error_t> error(xcb_request_check(
            connection_.get(), xcb_randr_set_screen_size_checked(
                                   connection_.get(), root_, static_cast<std::uint16_t>(size.width),
                                   static_cast<std::uint16_t>(size.height), mm(size.width), mm(size.height))));
        if (error) {
            return platformError(VirtualMonitorPlatformError::framebufferLimit,
                                 fmt::format("The X server refused to resize the framebuffer to {}x{} (X error {})",
                                             size.width, size.height, error->error_code));
        }
        return Ok{};
    }

    // The request by hand: the generated xcb_randr_set_monitor of libxcb
    // 1.15 sends malformed requests (the second one on a connection closes
    // it with a request-length error).
    xcb_void_cookie_t sendSetMonitor(const Monitor& monitor) {
        xcb_randr_monitor_info_t info{};
        info.name = monitor.name;
        info.x = static_cast<std::int16_t>(monitor.x);
        info.y = static_cast<std::int16_t>(monitor.y);
        info.width = static_cast<std::uint16_t>(monitor.width);
        info.height = static_cast<std::uint16_t>(monitor.height);
        info.width_in_millimeters = monitor.widthMillimeters;
        info.height_in_millimeters = monitor.heightMillimeters;
        xcb_randr_set_monitor_request_t request{};
        request.window = root_;
        static const xcb_protocol_request_t protocol = {
            .count = 2, .ext = &xcb_randr_id, .opcode = XCB_RANDR_SET_MONITOR, .isvoid = 1};
        // xcb_send_request uses the two entries before the parts it is given.
        iovec parts[4] = {};
        parts[2] = {&request, sizeof request};
        parts[3] = {&info, sizeof info};
        return {xcb_send_request(connection_.get(), XCB_REQUEST_CHECKED, parts + 2, &protocol)};
    }

    Status setMonitor(const Monitor& monitor, const Monitor* replacing) {
        // The server refuses to set a monitor over one of the same name:
        // delete and set, with the server grabbed so that no other client
        // (capture, a desktop) sees the monitor missing in between.
        if (replacing) {
            xcb_grab_server(connection_.get());
            XcbReply<xcb_generic_error_t> ignored(xcb_request_check(
                connection_.get(), xcb_randr_delete_monitor_checked(connection_.get(), root_, replacing->name)));
        }
        XcbReply<xcb_generic_error_t> error(xcb_request_check(connection_.get(), sendSetMonitor(monitor)));
        if (error && replacing) {
            XcbReply<xcb_generic_error_t> restored(xcb_request_check(connection_.get(), sendSetMonitor(*replacing)));
        }
        if (replacing) {
            xcb_ungrab_server(connection_.get());
            xcb_flush(connection_.get());
        }
        if (error) {
            return platformError(VirtualMonitorPlatformError::requestFailed,
                                 fmt::format("The X server refused the {}x{} monitor at +{}+{} (X error {})",
                                             monitor.width, monitor.height, monitor.x, monitor.y, error->error_code));
        }
        return Ok{};
    }

    // Grows the framebuffer to hold the monitor, then sets the monitor in
    // place of `replacing`, if given.
    Status place(const Monitor& monitor, const Monitor* replacing = nullptr) {
        auto current = framebufferSize();
        if (!current) return current.error();
        auto limit = framebufferLimit();
        if (!limit) return limit.error();

        const std::int64_t needWidth = std::max<std::int64_t>(current->width, monitor.right());
        const std::int64_t needHeight = std::max<std::int64_t>(current->height, monitor.bottom());
        if (monitor.width == 0 || monitor.height == 0 || monitor.width > 0xffff || monitor.height > 0xffff ||
            needWidth > limit->width || needHeight > limit->height ||
            monitor.right() > std::numeric_limits<std::int16_t>::max() ||
            monitor.bottom() > std::numeric_limits<std::int16_t>::max()) {
            return platformError(VirtualMonitorPlatformError::framebufferLimit,
                                 fmt::format("The framebuffer cannot hold a {}x{} monitor at +{}+{}: it would need "
                                             "{}x{}, the X server allows at most {}x{}",
                                             monitor.width, monitor.height, monitor.x, monitor.y, needWidth, needHeight,
                                             limit->width, limit->height));
        }
        if (needWidth != current->width || needHeight != current->height) {
            auto grown =
                setFramebufferSize({static_cast<std::uint32_t>(needWidth), static_cast<std::uint32_t>(needHeight)});
            if (!grown) return grown.error();
        }

        return setMonitor(monitor, replacing);
    }

    // Gives back framebuffer space no monitor uses, down to what the desktop
    // was before our first monitor.
    void shrinkToFit() {
        auto current = framebufferSize();
        auto monitors = listMonitors();
        if (!current || !monitors) return;
        Size target = baseline_;
        for (const auto& m : *monitors) {
            target.width = static_cast<std::uint32_t>(std::max<std::int64_t>(target.width, m.right()));
            target.height = static_cast<std::uint32_t>(std::max<std::int64_t>(target.height, m.bottom()));
        }
        target.width = std::min(target.width, current->width);
        target.height = std::min(target.height, current->height);
        if (target.width == 0 || target.height == 0) return;
        if (target.width == current->width && target.height == current->height) return;
        // A screen output still reaching further refuses the smaller size;
        // the framebuffer then simply stays larger.
        (void)setFramebufferSize(target);
    }

    std::string displayName_;
    Connection connection_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    double millimetersPerPixel_ = 25.4 / 96.0;
    Size baseline_;
    // Monitors we made and have not given back.
    std::set<xcb_atom_t> own_;
};

} // namespace

std::unique_ptr<VirtualMonitorPlatform> makeX11VirtualMonitorPlatform(std::string displayName) {
    return std::make_unique<X11VirtualMonitorPlatform>(std::move(displayName));
}

std::shared_ptr<PlatformVirtualDisplayBridge>
makeX11VirtualDisplayBridge(std::string displayName, PlatformVirtualDisplayBridge::Options options) {
    return PlatformVirtualDisplayBridge::create(makeX11VirtualMonitorPlatform(std::move(displayName)), options);
}

} // namespace pravex

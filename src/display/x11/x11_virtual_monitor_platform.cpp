#include "display/x11/x11_virtual_monitor_platform.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "display/x11/cvt_mode.hpp"
#include "display/x11/monitor_layout.hpp"
#include "display/x11/owned_mode_name.hpp"
#include "display/x11/randr_screen.hpp"
#include "display/x11/xcb_reply.hpp"

namespace pravex {

namespace {

Error platformError(VirtualMonitorPlatformError code, std::string text) {
    return makeVirtualMonitorPlatformError(code, std::move(text));
}

void bridgeLine(std::string_view text) { log::errorLine(fmt::format("[VirtualDisplayBridge] {}", text)); }

// An output with a CRTC to drive it that nobody uses.
struct FreeOutput {
    xcb_randr_output_t output = 0;
    std::string name;
    xcb_randr_crtc_t crtc = 0;
};

class X11VirtualMonitorPlatform final : public VirtualMonitorPlatform {
public:
    explicit X11VirtualMonitorPlatform(std::string displayName) : displayName_(std::move(displayName)) {}

    Status open() override {
        if (connection_ && !xcb_connection_has_error(connection_.get())) return Ok{};
        screen_.reset();
        connection_.reset();
        own_.clear();

        const char* requested = displayName_.empty() ? nullptr : displayName_.c_str();
        const char* env = std::getenv("DISPLAY");
        const std::string shown = requested ? displayName_ : (env && *env ? env : "(DISPLAY is not set)");
        int screenNumber = 0;
        XcbConnection connection(xcb_connect(requested, &screenNumber));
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
        // Keep the server's pixel density when the framebuffer changes size.
        millimetersPerPixel_ = roots.data->width_in_pixels > 0 && roots.data->width_in_millimeters > 0
                                   ? static_cast<double>(roots.data->width_in_millimeters) / roots.data->width_in_pixels
                                   : 25.4 / 96.0;
        connection_ = std::move(connection);
        screen_.emplace(connection_.get(), roots.data->root);
        return Ok{};
    }

    Result<std::uint32_t> createMonitor(const VirtualDisplayDescriptor& descriptor, const VirtualMonitorMode& mode,
                                        bool hiDPI, const std::vector<std::uint32_t>& reserved) override {
        if (auto opened = open(); !opened) return opened.error();
        // Nobody else may take the same free output, or see half a monitor.
        XcbServerGrab grab(connection_.get());

        removeLeftovers();

        auto monitors = listMonitors();
        if (!monitors) return monitors.error();
        auto name = freeName(descriptor.name, *monitors, reserved);
        if (!name) return name.error();

        RandrMonitor monitor;
        monitor.name = *name;
        monitor.x = freeSpot(*monitors, ownNames(), mode.width, mode.height);
        monitor.width = mode.width;
        monitor.height = mode.height;
        monitor.widthMillimeters = static_cast<std::uint32_t>(std::lround(descriptor.widthMillimeters));
        monitor.heightMillimeters = static_cast<std::uint32_t>(std::lround(descriptor.heightMillimeters));
        if (auto fits = checkFits(monitor); !fits) return fits.error();

        if (own_.empty()) {
            auto baseline = desktopWithoutSenders();
            if (!baseline) return lostOr(VirtualMonitorPlatformError::requestFailed, "Cannot read the X screen's size");
            baseline_ = *baseline;
        }

        Owned owned;
        if (auto free = findFreeOutput()) {
            owned.output = free->output;
            owned.outputName = free->name;
            owned.crtc = free->crtc;
            monitor.outputs = {free->output};
            auto shown = showOnOutput(owned, monitor, mode, nullptr);
            if (!shown) {
                turnOff(owned);
                shrinkToFit();
                return shown.error();
            }
        } else {
            bridgeLine(fmt::format("No free X output to drive \"{}\": it is a monitor without an output, which the "
                                   "pointer and windows cannot enter; an X driver with virtual outputs (such as the "
                                   "dummy driver's DUMMY1..DUMMY15 or VIRTUAL outputs) would allow it",
                                   descriptor.name));
            if (auto placed = place(monitor, nullptr); !placed) {
                shrinkToFit();
                return placed.error();
            }
        }
        own_[monitor.name] = std::move(owned);
        if (hiDPI) {
            bridgeLine(fmt::format("\"{}\" is HiDPI: X11 has no scale per monitor, so it keeps its physical size of "
                                   "{}x{} mm and applications choose their own scale (Xft.dpi, e.g. 192 for 2x, or "
                                   "toolkit variables such as GDK_SCALE=2 and QT_SCALE_FACTOR=2)",
                                   descriptor.name, monitor.widthMillimeters, monitor.heightMillimeters));
        }
        return monitor.name;
    }

    Status resizeMonitor(std::uint32_t id, const VirtualMonitorMode& mode) override {
        if (auto opened = open(); !opened) return opened.error();
        XcbServerGrab grab(connection_.get());
        auto monitors = listMonitors();
        if (!monitors) return monitors.error();
        auto it = std::find_if(monitors->begin(), monitors->end(), [&](const RandrMonitor& m) { return m.name == id; });
        if (it == monitors->end()) {
            return platformError(VirtualMonitorPlatformError::monitorGone,
                                 fmt::format("Monitor {} is no longer on the X server", id));
        }
        const RandrMonitor before = *it;
        RandrMonitor monitor = before;
        monitors->erase(it);
        monitor.width = mode.width;
        monitor.height = mode.height;
        // Growing in place must not cover a neighbour (another virtual
        // display still being retired): move to free room instead.
        if (std::any_of(monitors->begin(), monitors->end(),
                        [&](const RandrMonitor& m) { return overlaps(m, monitor); })) {
            monitor.x = freeSpot(*monitors, ownNames(), mode.width, mode.height);
            monitor.y = 0;
        }
        if (auto fits = checkFits(monitor); !fits) return fits.error();

        Status result = Ok{};
        auto owned = own_.find(id);
        if (owned != own_.end() && owned->second.output != 0) {
            result = showOnOutput(owned->second, monitor, mode, &before);
        } else {
            result = place(monitor, &before);
        }
        shrinkToFit();
        return result;
    }

    void releaseMonitor(std::uint32_t id, bool deleteMonitor) override {
        if (!connection_ || xcb_connection_has_error(connection_.get())) return;
        {
            XcbServerGrab grab(connection_.get());
            // Already gone is fine: the space is given back all the same.
            if (deleteMonitor) screen_->deleteMonitor(id);
            if (auto owned = own_.find(id); owned != own_.end()) turnOff(owned->second);
            own_.erase(id);
        }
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
    // What we hold on the server for one monitor of ours.
    struct Owned {
        // 0 for a monitor without an output.
        xcb_randr_output_t output = 0;
        std::string outputName;
        xcb_randr_crtc_t crtc = 0;
        // Every mode we made for the output, the one shown among them.
        std::vector<xcb_randr_mode_t> modes;
        xcb_randr_mode_t shown = 0;
    };

    Error lostOr(VirtualMonitorPlatformError code, std::string text) const {
        if (screen_->connectionLost()) code = VirtualMonitorPlatformError::noDisplayServer;
        return platformError(code, std::move(text));
    }

    std::set<xcb_atom_t> ownNames() const {
        std::set<xcb_atom_t> names;
        for (const auto& [name, owned] : own_)
            names.insert(name);
        return names;
    }

    Result<std::vector<RandrMonitor>> listMonitors() {
        auto monitors = screen_->monitors();
        if (!monitors) return lostOr(VirtualMonitorPlatformError::requestFailed, "Cannot read the X server's monitors");
        return std::move(*monitors);
    }

    Result<xcb_atom_t> freeName(const std::string& base, const std::vector<RandrMonitor>& monitors,
                                const std::vector<std::uint32_t>& reserved) {
        // Setting a monitor whose name exists replaces that monitor, so a
        // second display alive next to a retiring one needs a name of its own.
        for (int n = 1; n <= 64; ++n) {
            const auto name = n == 1 ? base : fmt::format("{} {}", base, n);
            const auto id = screen_->internAtom(name);
            if (!id) {
                return lostOr(VirtualMonitorPlatformError::requestFailed,
                              fmt::format("Cannot make the X atom \"{}\"", name));
            }
            const bool taken =
                std::any_of(monitors.begin(), monitors.end(), [&](const RandrMonitor& m) { return m.name == *id; }) ||
                std::find(reserved.begin(), reserved.end(), *id) != reserved.end();
            if (!taken) return *id;
        }
        return platformError(VirtualMonitorPlatformError::requestFailed,
                             fmt::format("Every monitor name from \"{}\" to \"{} 64\" is taken", base, base));
    }

    // The first output nobody drives that has a CRTC nobody uses, and no
    // real screen behind it: disconnected, or connected without a physical
    // size (virtual outputs stay "connected" once they have been used). A
    // connected output with a size is a real screen that was switched off:
    // never ours to light up.
    std::optional<FreeOutput> findFreeOutput() {
        auto resources = screen_->resources();
        if (!resources) return std::nullopt;
        std::set<xcb_randr_crtc_t> taken;
        for (const auto& crtc : resources->crtcs) {
            if (crtc.inUse()) taken.insert(crtc.id);
        }
        for (const auto& [name, owned] : own_)
            taken.insert(owned.crtc);
        for (const auto& output : resources->outputs) {
            const bool noScreen = output.connection == XCB_RANDR_CONNECTION_DISCONNECTED ||
                                  (output.widthMillimeters == 0 && output.heightMillimeters == 0);
            if (output.crtc != 0 || !noScreen) continue;
            if (std::any_of(own_.begin(), own_.end(), [&](const auto& o) { return o.second.output == output.id; })) {
                continue;
            }
            for (auto crtc : output.possibleCrtcs) {
                if (!taken.contains(crtc) && resources->crtc(crtc)) return FreeOutput{output.id, output.name, crtc};
            }
        }
        return std::nullopt;
    }

    // Our mode of that size and rate on the output, made and added to it
    // when it is not there yet.
    Result<xcb_randr_mode_t> modeFor(Owned& owned, const VirtualMonitorMode& mode) {
        const auto timing = cvtReducedBlankingMode(mode.width, mode.height, mode.refreshRate);
        if (!timing) {
            return platformError(VirtualMonitorPlatformError::requestFailed,
                                 fmt::format("No display timing exists for {}x{} at {:.2f} Hz", mode.width, mode.height,
                                             mode.refreshRate));
        }
        auto resources = screen_->resources();
        if (!resources) return lostOr(VirtualMonitorPlatformError::requestFailed, "Cannot read the X server's outputs");
        const auto name = ownedModeName(self_, owned.outputName, mode.width, mode.height, mode.refreshRate);

        xcb_randr_mode_t id = 0;
        if (const auto* existing = resources->mode(name)) {
            id = existing->id;
        } else {
            auto created = screen_->createMode(*timing, name);
            if (!created) {
                return lostOr(VirtualMonitorPlatformError::requestFailed,
                              fmt::format("The X server refused the display mode {} ({})", name, timing->modeline()));
            }
            id = *created;
        }
        if (std::find(owned.modes.begin(), owned.modes.end(), id) == owned.modes.end()) owned.modes.push_back(id);

        const auto* output = resources->output(owned.output);
        const bool onOutput =
            output && std::find(output->modes.begin(), output->modes.end(), id) != output->modes.end();
        if (!onOutput && !screen_->addOutputMode(owned.output, id)) {
            return lostOr(VirtualMonitorPlatformError::requestFailed,
                          fmt::format("The X server refused the display mode {} on output {}", name, owned.outputName));
        }
        return id;
    }

    // Shows `mode` on the owned output's CRTC where `monitor` says, and sets
    // the monitor bound to that output in place of `replacing`, if given.
    Status showOnOutput(Owned& owned, const RandrMonitor& monitor, const VirtualMonitorMode& mode,
                        const RandrMonitor* replacing) {
        auto modeID = modeFor(owned, mode);
        if (!modeID) return modeID.error();
        if (auto grown = growFor(monitor); !grown) return grown.error();

        auto resources = screen_->resources();
        if (!resources) return lostOr(VirtualMonitorPlatformError::requestFailed, "Cannot read the X server's CRTCs");
        if (!screen_->setCrtc(owned.crtc, resources->configTimestamp, monitor.x, monitor.y, *modeID, {owned.output})) {
            if (owned.shown != 0 && replacing) {
                (void)screen_->setCrtc(owned.crtc, resources->configTimestamp, replacing->x, replacing->y, owned.shown,
                                       {owned.output});
            }
            return lostOr(VirtualMonitorPlatformError::requestFailed,
                          fmt::format("The X server refused to show {}x{} on output {}", monitor.width, monitor.height,
                                      owned.outputName));
        }
        const auto previous = owned.shown;
        owned.shown = *modeID;

        if (auto set = setMonitor(monitor, replacing); !set) {
            if (previous != 0 && replacing) {
                (void)screen_->setCrtc(owned.crtc, resources->configTimestamp, replacing->x, replacing->y, previous,
                                       {owned.output});
                owned.shown = previous;
            }
            return set.error();
        }
        return Ok{};
    }

    // Turns the output off and deletes the modes we made for it. Only what
    // is still ours: a CRTC someone else has set up since is left alone.
    void turnOff(Owned& owned) {
        if (owned.output == 0) return;
        if (auto resources = screen_->resources()) {
            const auto* crtc = resources->crtc(owned.crtc);
            if (crtc && std::find(owned.modes.begin(), owned.modes.end(), crtc->mode) != owned.modes.end()) {
                (void)screen_->setCrtc(owned.crtc, resources->configTimestamp, 0, 0, 0, {});
            }
        }
        for (auto mode : owned.modes) {
            screen_->deleteOutputMode(owned.output, mode);
            screen_->destroyMode(mode);
        }
        owned.modes.clear();
        owned.shown = 0;
    }

    // Removes what senders that are gone left behind: our modes whose
    // process no longer exists, the CRTCs showing them and the monitors
    // bound to those outputs. A running sender's modes (this one's too), a
    // sender's in another PID namespace and modes of anyone else are never
    // touched.
    void removeLeftovers() {
        auto resources = screen_->resources();
        if (!resources) return;
        std::map<xcb_randr_mode_t, pid_t> dead;
        for (const auto& mode : resources->modes) {
            const auto owner = ownerOfModeName(mode.name);
            if (!owner || !isLeftoverOfEndedSender(*owner, self_)) continue;
            dead[mode.id] = owner->pid;
        }
        if (dead.empty()) return;

        std::set<xcb_randr_output_t> outputs;
        for (const auto& crtc : resources->crtcs) {
            if (!dead.contains(crtc.mode)) continue;
            outputs.insert(crtc.outputs.begin(), crtc.outputs.end());
            (void)screen_->setCrtc(crtc.id, resources->configTimestamp, 0, 0, 0, {});
        }
        std::vector<std::string> monitorNames;
        if (auto monitors = screen_->monitors()) {
            for (const auto& monitor : *monitors) {
                if (std::none_of(monitor.outputs.begin(), monitor.outputs.end(),
                                 [&](xcb_randr_output_t o) { return outputs.contains(o); })) {
                    continue;
                }
                monitorNames.push_back(screen_->atomName(monitor.name));
                screen_->deleteMonitor(monitor.name);
            }
        }
        std::set<std::string> outputNames;
        for (const auto& output : resources->outputs) {
            for (auto mode : output.modes) {
                if (!dead.contains(mode)) continue;
                screen_->deleteOutputMode(output.id, mode);
                outputNames.insert(output.name);
            }
        }
        std::set<pid_t> owners;
        for (const auto& [mode, owner] : dead) {
            screen_->destroyMode(mode);
            owners.insert(owner);
        }
        shrinkToFit();
        bridgeLine(fmt::format("Removed what ended senders (process {}) left on the X server: {} mode(s), output(s) "
                               "[{}], monitor(s) [{}]",
                               fmt::join(owners, ", "), dead.size(), fmt::join(outputNames, ", "),
                               fmt::join(monitorNames, ", ")));
    }

    Status checkFits(const RandrMonitor& monitor) {
        auto current = screen_->framebufferSize();
        auto limit = screen_->framebufferLimit();
        if (!current || !limit) {
            return lostOr(VirtualMonitorPlatformError::requestFailed, "Cannot read the X screen's size and limits");
        }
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
        return Ok{};
    }

    Status growFor(const RandrMonitor& monitor) {
        auto current = screen_->framebufferSize();
        if (!current) return lostOr(VirtualMonitorPlatformError::requestFailed, "Cannot read the X screen's size");
        const FramebufferSize need{
            static_cast<std::uint32_t>(std::max<std::int64_t>(current->width, monitor.right())),
            static_cast<std::uint32_t>(std::max<std::int64_t>(current->height, monitor.bottom()))};
        if (need == *current) return Ok{};
        if (const auto error = screen_->setFramebufferSize(need, millimetersPerPixel_); error != 0) {
            return platformError(VirtualMonitorPlatformError::framebufferLimit,
                                 fmt::format("The X server refused to resize the framebuffer to {}x{} (X error {})",
                                             need.width, need.height, error));
        }
        return Ok{};
    }

    Status setMonitor(const RandrMonitor& monitor, const RandrMonitor* replacing) {
        // The server refuses to set a monitor over one of the same name:
        // delete, then set (the caller holds the server, so that no other
        // client sees the monitor missing in between).
        if (replacing) screen_->deleteMonitor(replacing->name);
        const auto error = screen_->setMonitor(monitor);
        if (error != 0) {
            if (replacing) (void)screen_->setMonitor(*replacing);
            return lostOr(VirtualMonitorPlatformError::requestFailed,
                          fmt::format("The X server refused the {}x{} monitor at +{}+{} (X error {})", monitor.width,
                                      monitor.height, monitor.x, monitor.y, error));
        }
        return Ok{};
    }

    // A monitor without an output: the framebuffer grown to hold it, the
    // monitor set in place of `replacing`, if given.
    Status place(const RandrMonitor& monitor, const RandrMonitor* replacing) {
        if (auto grown = growFor(monitor); !grown) return grown.error();
        return setMonitor(monitor, replacing);
    }

    // The room monitors and lit CRTCs take; with skipSenders, without those
    // that show a sender's mode (ours or another sender's).
    std::optional<FramebufferSize> extent(bool skipSenders) {
        auto monitors = screen_->monitors();
        auto resources = screen_->resources();
        if (!monitors || !resources) return std::nullopt;
        std::set<xcb_randr_output_t> senderOutputs;
        for (const auto& crtc : resources->crtcs) {
            const auto mode = std::find_if(resources->modes.begin(), resources->modes.end(),
                                           [&](const RandrMode& m) { return crtc.mode != 0 && m.id == crtc.mode; });
            if (mode != resources->modes.end() && ownerOfModeName(mode->name)) {
                senderOutputs.insert(crtc.outputs.begin(), crtc.outputs.end());
            }
        }
        const auto fromSender = [&](const std::vector<xcb_randr_output_t>& outputs) {
            return skipSenders && std::any_of(outputs.begin(), outputs.end(),
                                              [&](xcb_randr_output_t o) { return senderOutputs.contains(o); });
        };
        FramebufferSize size;
        const auto include = [&](std::int64_t right, std::int64_t bottom) {
            size.width = static_cast<std::uint32_t>(std::max<std::int64_t>(size.width, right));
            size.height = static_cast<std::uint32_t>(std::max<std::int64_t>(size.height, bottom));
        };
        for (const auto& m : *monitors) {
            if (!fromSender(m.outputs)) include(m.right(), m.bottom());
        }
        for (const auto& c : resources->crtcs) {
            if (c.mode != 0 && !fromSender(c.outputs))
                include(std::int64_t{c.x} + c.width, std::int64_t{c.y} + c.height);
        }
        return size;
    }

    // What the desktop is without any sender's monitors: the size we never
    // shrink below. Room the framebuffer has beyond every monitor is the
    // user's choice and stays; room another sender grew it by is not part
    // of the desktop.
    std::optional<FramebufferSize> desktopWithoutSenders() {
        auto current = screen_->framebufferSize();
        auto all = extent(false);
        auto others = extent(true);
        if (!current || !all || !others) return std::nullopt;
        return FramebufferSize{current->width > all->width ? current->width : others->width,
                               current->height > all->height ? current->height : others->height};
    }

    // Gives back framebuffer space no monitor or CRTC uses, down to what the
    // desktop was before our first monitor.
    void shrinkToFit() {
        auto current = screen_->framebufferSize();
        auto used = extent(false);
        if (!current || !used) return;
        FramebufferSize target{std::max(baseline_.width, used->width), std::max(baseline_.height, used->height)};
        target.width = std::min(target.width, current->width);
        target.height = std::min(target.height, current->height);
        if (target.width == 0 || target.height == 0) return;
        if (target == *current) return;
        // A screen output still reaching further refuses the smaller size;
        // the framebuffer then simply stays larger.
        (void)screen_->setFramebufferSize(target, millimetersPerPixel_);
    }

    std::string displayName_;
    const ModeOwner self_ = currentModeOwner();
    XcbConnection connection_;
    std::optional<RandrScreen> screen_;
    double millimetersPerPixel_ = 25.4 / 96.0;
    FramebufferSize baseline_;
    // Monitors we made and have not given back, by name.
    std::map<xcb_atom_t, Owned> own_;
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

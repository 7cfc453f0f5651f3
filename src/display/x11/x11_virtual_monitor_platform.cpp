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
#include "display/x11/free_output.hpp"
#include "display/x11/monitor_layout.hpp"
#include "display/x11/owned_mode_name.hpp"
#include "display/x11/physical_size.hpp"
#include "display/x11/randr_modes.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"
#include "x11/x11_error.hpp"

namespace pravex {

namespace {

Error platformError(VirtualMonitorPlatformError code, std::string text) {
    return makeVirtualMonitorPlatformError(code, std::move(text));
}

// The one place where the X11 layer's errors become the platform's: the
// layer's case decides the platform's, `refused` being the case for a
// request the server refused; the text is the platform's own line.
Error platformError(const Error& x11Error, VirtualMonitorPlatformError refused, std::string text) {
    using x11::X11ErrorCode;
    VirtualMonitorPlatformError code = refused;
    if (x11Error.domain() == x11::kX11ErrorDomain) {
        switch (static_cast<X11ErrorCode>(x11Error.code())) {
        case X11ErrorCode::cannotConnect:
        case X11ErrorCode::noScreen:
        case X11ErrorCode::connectionLost:
            code = VirtualMonitorPlatformError::noDisplayServer;
            break;
        case X11ErrorCode::missingExtension:
            code = VirtualMonitorPlatformError::unsupported;
            break;
        case X11ErrorCode::requestFailed:
            break;
        }
    }
    return platformError(code, std::move(text));
}

// " (X error 8)" when the server answered with an error, else nothing.
std::string xErrorSuffix(const Error& x11Error) {
    return x11Error.values().empty() ? std::string() : fmt::format(" (X error {})", x11Error.values().front());
}

// The platform's line for a connection that could not be opened or cannot
// host virtual monitors.
std::string openFailureText(const Error& x11Error, const std::string& shown) {
    using x11::X11ErrorCode;
    const auto& values = x11Error.values();
    switch (static_cast<X11ErrorCode>(x11Error.code())) {
    case X11ErrorCode::cannotConnect:
        if (shown.empty()) return "No X server could be reached (DISPLAY is not set)";
        return fmt::format("No X server could be reached at display {}", shown);
    case X11ErrorCode::noScreen:
        if (values.empty()) break;
        return fmt::format("X display {} has no screen {}", shown, values[0]);
    case X11ErrorCode::missingExtension:
        if (values.size() < 2)
            return fmt::format("X display {} has no RandR extension; virtual monitors need RandR 1.5", shown);
        return fmt::format("X display {} has RandR {}.{}; virtual monitors need RandR 1.5", shown, values[0],
                           values[1]);
    case X11ErrorCode::connectionLost:
    case X11ErrorCode::requestFailed:
        break;
    }
    return x11Error.description();
}

void bridgeLine(std::string_view text) { log::errorLine(fmt::format("[VirtualDisplayBridge] {}", text)); }

// What marks a sender's work on the server. Each connection of a sender
// owns the selection "PRAVEX_SENDER_<token>" with a window of its own, so
// the server drops the owner when that connection closes, however the
// sender ended and wherever it ran (see owned_mode_name.hpp). The root
// window property of the same name lists the monitors it made (ATOM); its
// modes carry the token in their names; every output it lit carries
// "PRAVEX_SENDER" with its mark (ATOM). A mark whose selection has no owner
// is a dead sender's.
constexpr std::string_view outputMarkName = "PRAVEX_SENDER";

// The values of a property (format 32), empty when it has none.
std::vector<std::uint32_t> propertyWords(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->format != 32) return {};
    const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    return {words, words + xcb_get_property_value_length(reply) / 4};
}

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
        if (connected()) return Ok{};
        connection_.reset();
        own_.clear();

        auto connection = x11::Connection::open(displayName_);
        if (!connection) {
            const char* environment = std::getenv("DISPLAY");
            const bool unnamed = displayName_.empty() && !(environment && *environment);
            return platformError(
                connection.error(), VirtualMonitorPlatformError::unsupported,
                openFailureText(connection.error(), unnamed ? std::string() : x11::shownDisplayName(displayName_)));
        }
        if (auto randr = x11::requireRandr15(*connection); !randr) {
            return platformError(randr.error(), VirtualMonitorPlatformError::unsupported,
                                 openFailureText(randr.error(), connection->shownName()));
        }
        // Keep the server's pixel density when the framebuffer changes size.
        const xcb_screen_t& screen = connection->screen();
        millimetersPerPixel_ = screen.width_in_pixels > 0 && screen.width_in_millimeters > 0
                                   ? static_cast<double>(screen.width_in_millimeters) / screen.width_in_pixels
                                   : 25.4 / 96.0;
        connection_.emplace(std::move(connection.value()));
        // A mark of its own for each connection: what an earlier one left is
        // a dead sender's like any other.
        senderToken_ = newSenderToken();
        if (auto marked = takeSenderMark(); !marked) {
            connection_.reset();
            return marked.error();
        }
        return Ok{};
    }

    Result<std::uint32_t> createMonitor(const VirtualDisplayDescriptor& descriptor, const VirtualMonitorMode& mode,
                                        bool hiDPI, const std::vector<std::uint32_t>& reserved) override {
        if (auto opened = open(); !opened) return opened.error();
        // Nobody else may take the same free output, or see half a monitor.
        x11::ServerGrab grab(*connection_);

        removeLeftovers();

        auto monitors = listMonitors();
        if (!monitors) return monitors.error();
        auto name = freeName(descriptor.name, *monitors, reserved);
        if (!name) return name.error();

        const int x = freeSpot(*monitors, ownNames(), mode.width, mode.height);
        if (auto fits = checkFits(x, 0, mode.width, mode.height); !fits) return fits.error();
        x11::Monitor monitor;
        monitor.name = *name;
        monitor.rect = x11::Rect{x, 0, static_cast<int>(mode.width), static_cast<int>(mode.height)};
        // Square pixels at the mode's scale rather than the descriptor's
        // fixed panel size.
        monitor.widthMillimeters = physicalMillimeters(mode.width, mode.scale);
        monitor.heightMillimeters = physicalMillimeters(mode.height, mode.scale);

        if (own_.empty()) {
            auto baseline = desktopWithoutSenders();
            if (!baseline) {
                return platformError(baseline.error(), VirtualMonitorPlatformError::requestFailed,
                                     "Cannot read the X screen's size");
            }
            baseline_ = *baseline;
        }

        Owned owned;
        bool onOutput = false;
        // An output that refuses the mode or its CRTC leaves the next one to try.
        for (const auto& free : findFreeOutputs()) {
            Owned candidate;
            candidate.output = free.output;
            candidate.outputName = free.name;
            candidate.crtc = free.crtc;
            monitor.outputs = {free.output};
            auto shown = showOnOutput(candidate, monitor, mode, nullptr);
            if (!shown) {
                turnOff(candidate);
                bridgeLine(fmt::format("Output {} cannot show \"{}\": {}", free.name, descriptor.name,
                                       shown.error().description()));
                continue;
            }
            markOutput(candidate.output);
            owned = std::move(candidate);
            onOutput = true;
            break;
        }
        if (!onOutput) {
            monitor.outputs.clear();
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
        writeMonitorMarks();
        if (hiDPI) {
            bridgeLine(fmt::format("\"{}\" is HiDPI: X11 has no scale per monitor; its physical size follows the "
                                   "mode's scale (96 pixels an inch at 1x, 192 at 2x) and applications choose their "
                                   "own scale (Xft.dpi, e.g. 192 for 2x, or toolkit variables such as GDK_SCALE=2 and "
                                   "QT_SCALE_FACTOR=2)",
                                   descriptor.name));
        }
        return monitor.name;
    }

    Status resizeMonitor(std::uint32_t id, const VirtualMonitorMode& mode) override {
        if (auto opened = open(); !opened) return opened.error();
        x11::ServerGrab grab(*connection_);
        auto monitors = listMonitors();
        if (!monitors) return monitors.error();
        auto it = std::find_if(monitors->begin(), monitors->end(), [&](const x11::Monitor& m) { return m.name == id; });
        if (it == monitors->end()) {
            return platformError(VirtualMonitorPlatformError::monitorGone,
                                 fmt::format("Monitor {} is no longer on the X server", id));
        }
        const x11::Monitor before = *it;
        monitors->erase(it);
        // Beyond what the protocol carries: refused where it is.
        if (mode.width > 0xffff || mode.height > 0xffff) {
            return checkFits(before.rect.x, before.rect.y, mode.width, mode.height);
        }
        x11::Monitor monitor = before;
        monitor.rect.width = static_cast<int>(mode.width);
        monitor.rect.height = static_cast<int>(mode.height);
        monitor.widthMillimeters = physicalMillimeters(mode.width, mode.scale);
        monitor.heightMillimeters = physicalMillimeters(mode.height, mode.scale);
        // Growing in place must not cover a neighbour (another virtual
        // display still being retired): move to free room instead.
        if (std::any_of(monitors->begin(), monitors->end(),
                        [&](const x11::Monitor& m) { return m.rect.intersects(monitor.rect); })) {
            monitor.rect.x = freeSpot(*monitors, ownNames(), mode.width, mode.height);
            monitor.rect.y = 0;
        }
        if (auto fits = checkFits(monitor.rect.x, monitor.rect.y, mode.width, mode.height); !fits) return fits.error();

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
        if (!connected()) return;
        {
            x11::ServerGrab grab(*connection_);
            // Already gone is fine: the space is given back all the same.
            if (deleteMonitor) (void)x11::deleteMonitor(*connection_, id);
            if (auto owned = own_.find(id); owned != own_.end()) turnOff(owned->second);
            own_.erase(id);
            writeMonitorMarks();
        }
        shrinkToFit();
    }

    Result<std::vector<std::uint32_t>> monitorIDs() override {
        if (!connected()) {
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

    bool connected() const { return connection_ && !connection_->hasFailed(); }

    std::set<xcb_atom_t> ownNames() const {
        std::set<xcb_atom_t> names;
        for (const auto& [name, owned] : own_)
            names.insert(name);
        return names;
    }

    // Every monitor, also those without a CRTC behind them.
    Result<std::vector<x11::Monitor>> listMonitors() {
        auto monitors = x11::listMonitors(*connection_, x11::MonitorSelection::all);
        if (!monitors) {
            return platformError(monitors.error(), VirtualMonitorPlatformError::requestFailed,
                                 "Cannot read the X server's monitors");
        }
        return std::move(*monitors);
    }

    Result<xcb_atom_t> freeName(const std::string& base, const std::vector<x11::Monitor>& monitors,
                                const std::vector<std::uint32_t>& reserved) {
        // Setting a monitor whose name exists replaces that monitor, so a
        // second display alive next to a retiring one needs a name of its own.
        for (int n = 1; n <= 64; ++n) {
            const auto name = n == 1 ? base : fmt::format("{} {}", base, n);
            const auto id = x11::internAtom(*connection_, name);
            if (!id) {
                return platformError(id.error(), VirtualMonitorPlatformError::requestFailed,
                                     fmt::format("Cannot make the X atom \"{}\"", name));
            }
            const bool taken =
                std::any_of(monitors.begin(), monitors.end(), [&](const x11::Monitor& m) { return m.name == *id; }) ||
                std::find(reserved.begin(), reserved.end(), *id) != reserved.end();
            if (!taken) return *id;
        }
        return platformError(VirtualMonitorPlatformError::requestFailed,
                             fmt::format("Every monitor name from \"{}\" to \"{} 64\" is taken", base, base));
    }

    // Every output nobody drives that has a CRTC nobody uses and may host a
    // virtual monitor (see free_output.hpp), each with a CRTC of its own.
    std::vector<FreeOutput> findFreeOutputs() {
        std::vector<FreeOutput> free;
        auto resources = x11::screenResources(*connection_);
        if (!resources) return free;
        std::set<xcb_randr_crtc_t> taken;
        for (const auto& crtc : resources->crtcs) {
            if (crtc.inUse()) taken.insert(crtc.id);
        }
        for (const auto& [name, owned] : own_)
            taken.insert(owned.crtc);
        const auto edid = atomIfExists("EDID");
        const auto mark = atomIfExists(outputMarkName);
        for (const auto& output : resources->outputs) {
            if (output.crtc != 0) continue;
            if (std::any_of(own_.begin(), own_.end(), [&](const auto& o) { return o.second.output == output.id; })) {
                continue;
            }
            const OutputFacts facts{output.name, output.connection, edid && hasOutputProperty(output.id, edid),
                                    mark && hasOutputProperty(output.id, mark)};
            if (!mayHostVirtualMonitor(facts)) continue;
            for (auto crtc : output.possibleCrtcs) {
                if (!taken.contains(crtc) && resources->crtc(crtc)) {
                    taken.insert(crtc);
                    free.push_back(FreeOutput{output.id, output.name, crtc});
                    break;
                }
            }
        }
        return free;
    }

    // The atom of that name; 0 when the server has none.
    xcb_atom_t atomIfExists(std::string_view name) {
        xcb_connection_t* c = connection_->get();
        auto answer = x11::waitReply(xcb_intern_atom_reply, c,
                                     xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()));
        return answer.reply ? answer.reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    bool hasOutputProperty(xcb_randr_output_t output, xcb_atom_t property) {
        xcb_connection_t* c = connection_->get();
        auto answer = x11::waitReply(xcb_randr_get_output_property_reply, c,
                                     xcb_randr_get_output_property(c, output, property, XCB_ATOM_ANY, 0, 0, 0, 0));
        return answer.reply && answer.reply->type != XCB_ATOM_NONE;
    }

    // Owns our sender mark's selection with a window of this connection.
    Status takeSenderMark() {
        xcb_connection_t* c = connection_->get();
        const auto markName = senderMarkName(senderToken_);
        auto mark = x11::internAtom(*connection_, markName);
        if (!mark) {
            return platformError(mark.error(), VirtualMonitorPlatformError::requestFailed,
                                 fmt::format("Cannot make the X atom \"{}\"", markName));
        }
        senderMark_ = *mark;
        const xcb_window_t window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection_->root(), -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(c, window, senderMark_, XCB_CURRENT_TIME);
        auto owner = x11::waitReply(xcb_get_selection_owner_reply, c, xcb_get_selection_owner(c, senderMark_));
        if (!owner.reply || owner.reply->owner != window) {
            return platformError(VirtualMonitorPlatformError::requestFailed,
                                 fmt::format("Cannot own the X selection \"{}\"", markName));
        }
        return Ok{};
    }

    // Whether the sender with that token still runs. A mark the server has
    // no atom for was never owned: no sender runs with it.
    bool tokenAlive(const std::string& token) {
        const auto mark = atomIfExists(senderMarkName(token));
        return mark != XCB_ATOM_NONE && senderAlive(mark);
    }

    // Whether the sender whose mark that is still runs.
    bool senderAlive(xcb_atom_t mark) {
        if (mark == senderMark_) return true;
        xcb_connection_t* c = connection_->get();
        auto owner = x11::waitReply(xcb_get_selection_owner_reply, c, xcb_get_selection_owner(c, mark));
        // Unanswered: say alive, so that nothing of someone running is removed.
        return !owner.reply || owner.reply->owner != XCB_WINDOW_NONE;
    }

    // Lists the monitors we hold on the root window under our mark.
    void writeMonitorMarks() {
        xcb_connection_t* c = connection_->get();
        if (own_.empty()) {
            xcb_delete_property(c, connection_->root(), senderMark_);
            return;
        }
        std::vector<std::uint32_t> names;
        for (const auto& [name, owned] : own_)
            names.push_back(name);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, connection_->root(), senderMark_, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(names.size()), names.data());
    }

    // Marks an output as lit by us: it stays one a sender may use.
    void markOutput(xcb_randr_output_t output) {
        auto property = x11::internAtom(*connection_, outputMarkName);
        if (!property) return;
        xcb_randr_change_output_property(connection_->get(), output, *property, XCB_ATOM_ATOM, 32,
                                         XCB_PROP_MODE_REPLACE, 1, &senderMark_);
    }

    // Monitors that dead senders listed under their marks, without those a
    // running sender lists; the dead senders' marks are removed.
    std::set<xcb_atom_t> monitorsOfDeadSenders() {
        xcb_connection_t* c = connection_->get();
        auto listed = x11::waitReply(xcb_list_properties_reply, c, xcb_list_properties(c, connection_->root()));
        if (!listed.reply) return {};
        const auto* atoms = xcb_list_properties_atoms(listed.reply.get());
        const std::vector<xcb_atom_t> properties(atoms, atoms + xcb_list_properties_atoms_length(listed.reply.get()));
        std::set<xcb_atom_t> dead;
        std::set<xcb_atom_t> live;
        for (auto property : properties) {
            const auto name = x11::atomName(*connection_, property);
            if (!name || !name->starts_with(senderMarkPrefix)) continue;
            auto value = x11::waitReply(xcb_get_property_reply, c,
                                        xcb_get_property(c, 0, connection_->root(), property, XCB_ATOM_ATOM, 0, 1024));
            const auto names = propertyWords(value.reply.get());
            if (senderAlive(property)) {
                live.insert(names.begin(), names.end());
                continue;
            }
            dead.insert(names.begin(), names.end());
            xcb_delete_property(c, connection_->root(), property);
        }
        for (auto name : live)
            dead.erase(name);
        return dead;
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
        auto resources = x11::screenResources(*connection_);
        if (!resources) {
            return platformError(resources.error(), VirtualMonitorPlatformError::requestFailed,
                                 "Cannot read the X server's outputs");
        }
        const auto name = ownedModeName(senderToken_, owned.outputName, mode.width, mode.height, mode.refreshRate);

        xcb_randr_mode_t id = 0;
        if (const auto* existing = resources->mode(std::string_view(name))) {
            id = existing->id;
        } else {
            auto created = createMode(*connection_, *timing, name);
            if (!created) {
                return platformError(
                    created.error(), VirtualMonitorPlatformError::requestFailed,
                    fmt::format("The X server refused the display mode {} ({})", name, timing->modeline()));
            }
            id = *created;
        }
        if (std::find(owned.modes.begin(), owned.modes.end(), id) == owned.modes.end()) owned.modes.push_back(id);

        const auto* output = resources->output(owned.output);
        const bool onOutput =
            output && std::find(output->modes.begin(), output->modes.end(), id) != output->modes.end();
        if (!onOutput) {
            if (auto added = addOutputMode(*connection_, owned.output, id); !added) {
                return platformError(
                    added.error(), VirtualMonitorPlatformError::requestFailed,
                    fmt::format("The X server refused the display mode {} on output {}", name, owned.outputName));
            }
        }
        return id;
    }

    // Shows `mode` on the owned output's CRTC where `monitor` says, and sets
    // the monitor bound to that output in place of `replacing`, if given.
    Status showOnOutput(Owned& owned, const x11::Monitor& monitor, const VirtualMonitorMode& mode,
                        const x11::Monitor* replacing) {
        auto modeID = modeFor(owned, mode);
        if (!modeID) return modeID.error();
        if (auto grown = growFor(monitor); !grown) return grown.error();

        auto resources = x11::screenResources(*connection_);
        if (!resources) {
            return platformError(resources.error(), VirtualMonitorPlatformError::requestFailed,
                                 "Cannot read the X server's CRTCs");
        }
        const auto timestamp = resources->configTimestamp;
        if (auto shown =
                setCrtc(*connection_, owned.crtc, timestamp, monitor.rect.x, monitor.rect.y, *modeID, {owned.output});
            !shown) {
            if (owned.shown != 0 && replacing) {
                (void)setCrtc(*connection_, owned.crtc, timestamp, replacing->rect.x, replacing->rect.y, owned.shown,
                              {owned.output});
            }
            return platformError(shown.error(), VirtualMonitorPlatformError::requestFailed,
                                 fmt::format("The X server refused to show {}x{} on output {}", monitor.rect.width,
                                             monitor.rect.height, owned.outputName));
        }
        const auto previous = owned.shown;
        owned.shown = *modeID;

        if (auto set = setMonitor(monitor, replacing); !set) {
            if (previous != 0 && replacing) {
                (void)setCrtc(*connection_, owned.crtc, timestamp, replacing->rect.x, replacing->rect.y, previous,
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
        if (auto resources = x11::screenResources(*connection_)) {
            const auto* crtc = resources->crtc(owned.crtc);
            if (crtc && std::find(owned.modes.begin(), owned.modes.end(), crtc->mode) != owned.modes.end()) {
                (void)setCrtc(*connection_, owned.crtc, resources->configTimestamp, 0, 0, 0, {});
            }
        }
        for (auto mode : owned.modes) {
            deleteOutputMode(*connection_, owned.output, mode);
            destroyMode(*connection_, mode);
        }
        owned.modes.clear();
        owned.shown = 0;
    }

    // Removes what senders that are gone left behind: the monitors listed
    // under their marks, their modes (whose names carry the mark), the CRTCs
    // showing those modes, the monitors bound to those outputs and the room
    // they took. A running sender's modes (this one's too) and modes of
    // anyone else are never touched.
    void removeLeftovers() {
        std::vector<std::string> markedMonitors;
        for (auto name : monitorsOfDeadSenders()) {
            if (!x11::deleteMonitor(*connection_, name)) continue; // already gone
            markedMonitors.push_back(x11::atomName(*connection_, name).value_or(""));
        }
        if (!markedMonitors.empty()) {
            shrinkToFit();
            bridgeLine(fmt::format("Removed the monitor(s) [{}] that ended senders left on the X server",
                                   fmt::join(markedMonitors, ", ")));
        }
        auto resources = x11::screenResources(*connection_);
        if (!resources) return;
        std::map<std::string, bool> alive{{senderToken_, true}};
        std::set<xcb_randr_mode_t> dead;
        std::set<std::string> deadMarks;
        for (const auto& mode : resources->modes) {
            const auto token = senderTokenOfModeName(mode.name);
            if (!token) continue;
            auto known = alive.find(*token);
            if (known == alive.end()) known = alive.emplace(*token, tokenAlive(*token)).first;
            if (known->second) continue;
            dead.insert(mode.id);
            deadMarks.insert(senderMarkName(*token));
        }
        if (dead.empty()) return;

        std::set<xcb_randr_output_t> outputs;
        for (const auto& crtc : resources->crtcs) {
            if (!dead.contains(crtc.mode)) continue;
            outputs.insert(crtc.outputs.begin(), crtc.outputs.end());
            (void)setCrtc(*connection_, crtc.id, resources->configTimestamp, 0, 0, 0, {});
        }
        std::vector<std::string> monitorNames;
        if (auto monitors = x11::listMonitors(*connection_, x11::MonitorSelection::all)) {
            for (const auto& monitor : *monitors) {
                if (std::none_of(monitor.outputs.begin(), monitor.outputs.end(),
                                 [&](xcb_randr_output_t o) { return outputs.contains(o); })) {
                    continue;
                }
                monitorNames.push_back(x11::atomName(*connection_, monitor.name).value_or(""));
                (void)x11::deleteMonitor(*connection_, monitor.name);
            }
        }
        std::set<std::string> outputNames;
        for (const auto& output : resources->outputs) {
            for (auto mode : output.modes) {
                if (!dead.contains(mode)) continue;
                deleteOutputMode(*connection_, output.id, mode);
                outputNames.insert(output.name);
            }
        }
        for (auto mode : dead)
            destroyMode(*connection_, mode);
        shrinkToFit();
        bridgeLine(fmt::format("Removed what ended senders ({}) left on the X server: {} mode(s), output(s) [{}], "
                               "monitor(s) [{}]",
                               fmt::join(deadMarks, ", "), dead.size(), fmt::join(outputNames, ", "),
                               fmt::join(monitorNames, ", ")));
    }

    // Whether the framebuffer can hold a width x height monitor at (x, y).
    Status checkFits(std::int64_t x, std::int64_t y, std::uint32_t width, std::uint32_t height) {
        auto current = connection_->currentScreenSize();
        auto limit = framebufferLimit(*connection_);
        if (!current || !limit) {
            return platformError(!current ? current.error() : limit.error(), VirtualMonitorPlatformError::requestFailed,
                                 "Cannot read the X screen's size and limits");
        }
        const std::int64_t right = x + width;
        const std::int64_t bottom = y + height;
        const std::int64_t needWidth = std::max<std::int64_t>(current->width, right);
        const std::int64_t needHeight = std::max<std::int64_t>(current->height, bottom);
        if (width == 0 || height == 0 || width > 0xffff || height > 0xffff || needWidth > limit->width ||
            needHeight > limit->height || right > std::numeric_limits<std::int16_t>::max() ||
            bottom > std::numeric_limits<std::int16_t>::max()) {
            return platformError(VirtualMonitorPlatformError::framebufferLimit,
                                 fmt::format("The framebuffer cannot hold a {}x{} monitor at +{}+{}: it would need "
                                             "{}x{}, the X server allows at most {}x{}",
                                             width, height, x, y, needWidth, needHeight, limit->width, limit->height));
        }
        return Ok{};
    }

    Status growFor(const x11::Monitor& monitor) {
        auto current = connection_->currentScreenSize();
        if (!current) {
            return platformError(current.error(), VirtualMonitorPlatformError::requestFailed,
                                 "Cannot read the X screen's size");
        }
        const x11::ScreenSize need{std::max(current->width, monitor.rect.right()),
                                   std::max(current->height, monitor.rect.bottom())};
        if (need == *current) return Ok{};
        if (auto resized = setFramebufferSize(*connection_, need, millimetersPerPixel_); !resized) {
            return platformError(resized.error(), VirtualMonitorPlatformError::framebufferLimit,
                                 fmt::format("The X server refused to resize the framebuffer to {}x{}{}", need.width,
                                             need.height, xErrorSuffix(resized.error())));
        }
        return Ok{};
    }

    Status setMonitor(const x11::Monitor& monitor, const x11::Monitor* replacing) {
        // The server refuses to set a monitor over one of the same name:
        // delete, then set (the caller holds the server, so that no other
        // client sees the monitor missing in between).
        if (replacing) (void)x11::deleteMonitor(*connection_, replacing->name);
        if (auto set = x11::setMonitor(*connection_, monitor); !set) {
            if (replacing) (void)x11::setMonitor(*connection_, *replacing);
            return platformError(set.error(), VirtualMonitorPlatformError::requestFailed,
                                 fmt::format("The X server refused the {}x{} monitor at +{}+{}{}", monitor.rect.width,
                                             monitor.rect.height, monitor.rect.x, monitor.rect.y,
                                             xErrorSuffix(set.error())));
        }
        return Ok{};
    }

    // A monitor without an output: the framebuffer grown to hold it, the
    // monitor set in place of `replacing`, if given.
    Status place(const x11::Monitor& monitor, const x11::Monitor* replacing) {
        if (auto grown = growFor(monitor); !grown) return grown.error();
        return setMonitor(monitor, replacing);
    }

    // The room monitors and lit CRTCs take; with skipSenders, without those
    // that show a sender's mode (ours or another sender's).
    Result<x11::ScreenSize> extent(bool skipSenders) {
        auto monitors = x11::listMonitors(*connection_, x11::MonitorSelection::all);
        if (!monitors) return monitors.error();
        auto resources = x11::screenResources(*connection_);
        if (!resources) return resources.error();
        std::set<xcb_randr_output_t> senderOutputs;
        for (const auto& crtc : resources->crtcs) {
            const auto* mode = crtc.mode != 0 ? resources->mode(crtc.mode) : nullptr;
            if (mode && senderTokenOfModeName(mode->name))
                senderOutputs.insert(crtc.outputs.begin(), crtc.outputs.end());
        }
        const auto fromSender = [&](const std::vector<xcb_randr_output_t>& outputs) {
            return skipSenders && std::any_of(outputs.begin(), outputs.end(),
                                              [&](xcb_randr_output_t o) { return senderOutputs.contains(o); });
        };
        x11::ScreenSize size;
        const auto include = [&](const x11::Rect& rect) {
            size.width = std::max(size.width, rect.right());
            size.height = std::max(size.height, rect.bottom());
        };
        for (const auto& m : *monitors) {
            if (!fromSender(m.outputs)) include(m.rect);
        }
        for (const auto& c : resources->crtcs) {
            if (c.mode != 0 && !fromSender(c.outputs)) include(c.rect);
        }
        return size;
    }

    // What the desktop is without any sender's monitors: the size we never
    // shrink below. Room the framebuffer has beyond every monitor is the
    // user's choice and stays; room another sender grew it by is not part
    // of the desktop.
    Result<x11::ScreenSize> desktopWithoutSenders() {
        auto current = connection_->currentScreenSize();
        if (!current) return current.error();
        auto all = extent(false);
        if (!all) return all.error();
        auto others = extent(true);
        if (!others) return others.error();
        return x11::ScreenSize{current->width > all->width ? current->width : others->width,
                               current->height > all->height ? current->height : others->height};
    }

    // Gives back framebuffer space no monitor or CRTC uses, down to what the
    // desktop was before our first monitor.
    void shrinkToFit() {
        auto current = connection_->currentScreenSize();
        auto used = extent(false);
        if (!current || !used) return;
        x11::ScreenSize target{std::max(baseline_.width, used->width), std::max(baseline_.height, used->height)};
        target.width = std::min(target.width, current->width);
        target.height = std::min(target.height, current->height);
        if (target.width <= 0 || target.height <= 0) return;
        if (target == *current) return;
        // A screen output still reaching further refuses the smaller size;
        // the framebuffer then simply stays larger.
        (void)setFramebufferSize(*connection_, target, millimetersPerPixel_);
    }

    std::string displayName_;
    // Ours on this connection (see owned_mode_name.hpp).
    std::string senderToken_;
    xcb_atom_t senderMark_ = XCB_ATOM_NONE;
    // Empty until open() succeeds.
    std::optional<x11::Connection> connection_;
    double millimetersPerPixel_ = 25.4 / 96.0;
    x11::ScreenSize baseline_;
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

// The X11 bridge against a private Xorg (scripts/xserver). Each test program
// starts one server; tests skip when none can start on this machine, and
// fail there when the run requires one (PRAVEX_REQUIRE_XSERVER=1).

#include "display/x11/x11_virtual_monitor_platform.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>

#include "base/log.hpp"
#include "base/main_queue.hpp"
#include "display/virtual_display_service.hpp"
#include "display/x11/cvt_mode.hpp"
#include "display/x11/owned_mode_name.hpp"
#include "display/x11/randr_modes.hpp"
#include "support/private_x_server.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"

namespace pravex {
namespace {

using namespace std::chrono_literals;

// One monitor as the server reports it: position and size in pixels of the root window, the
// physical size in millimeters, and the names of the outputs it covers. The list of outputs is
// empty for a monitor that no output drives.
struct Rect {
    std::string name;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned widthMillimeters = 0;
    unsigned heightMillimeters = 0;
    std::vector<std::string> outputs;

    // Left and top edges belong to the rectangle, right and bottom edges do not: with x 1920 and
    // width 3024, px 4943 is inside and 4944 is not. The casts keep the sums signed; adding an
    // unsigned width to x would make the comparison unsigned and turn a negative px into a huge
    // number.
    bool contains(int px, int py) const {
        return px >= x && px < x + static_cast<int>(width) && py >= y && py < y + static_cast<int>(height);
    }
};

// A pointer position in root coordinates. EXPECT_EQ needs the comparison, and the stream operator
// makes a failure print as "1920,100" rather than as raw bytes.
struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Point& p) { return out << p.x << "," << p.y; }
};

// Strict comparisons, so monitors that merely share an edge do not overlap: one at x 1920 of width
// 3008 ends at 4928, and a neighbour starting at 4928 fails the second test.
bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + static_cast<int>(b.width) && b.x < a.x + static_cast<int>(a.width) &&
           a.y < b.y + static_cast<int>(b.height) && b.y < a.y + static_cast<int>(a.height);
}

// Runs the command through the shell and returns its standard output without trailing line ends. A
// command that cannot be started gives an empty string, and the exit status is dropped, so a
// caller can judge only by the text.
std::string runCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    // fgets returns at most 255 characters at a time; a longer line arrives in pieces that are
    // joined here.
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// A mode of ours without its sender's token: "DUMMY1-3024x1964@60.00".
std::string shapeOf(const std::string& modeName) {
    // The token differs from sender to sender, so a test cannot write down the full name
    // beforehand. Prefix, token and the one separator after it are cut off; a name without a token
    // comes back unchanged.
    const auto token = senderTokenOfModeName(modeName);
    return token ? modeName.substr(ownedModePrefix.size() + token->size() + 1) : modeName;
}

// Another client of the same server: what the user and capture see, and
// the user's own hand on the outputs and the pointer.
class ServerView {
public:
    // Holds a connection separate from the bridge's, so what the tests read is the server's state
    // and not the bridge's own bookkeeping. Throws when the server cannot be reached or lacks
    // RandR 1.5.
    explicit ServerView(const std::string& display) : connection_(open(display)) {}

    // Asks with only_if_exists set, so looking up a name does not create its atom: a name that
    // nobody has interned gives 0. Tests that compare a display ID with this value therefore also
    // check that the ID is not 0.
    std::uint32_t atom(const std::string& name) {
        // XCB hands replies over as malloc'ed memory that the caller owns, hence std::free as the
        // deleter.
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c(), xcb_intern_atom(c(), 1, static_cast<std::uint16_t>(name.size()), name.data()),
                                  nullptr),
            &std::free);
        return reply ? reply->atom : 0;
    }

    // Joins two queries: the monitors carry output IDs, and the screen resources give those IDs
    // their names. If either query fails the list is empty, which SetUp notices because it wants
    // exactly one monitor. An ID that is not in the resources shows as "?".
    std::vector<Rect> monitors() {
        std::vector<Rect> out;
        const auto monitors = x11::listMonitors(connection_, x11::MonitorSelection::all);
        const auto resources = x11::screenResources(connection_);
        if (!monitors || !resources) return out;
        for (const auto& m : *monitors) {
            Rect rect{x11::atomName(connection_, m.name).value_or(""),
                      m.rect.x,
                      m.rect.y,
                      static_cast<unsigned>(m.rect.width),
                      static_cast<unsigned>(m.rect.height),
                      m.widthMillimeters,
                      m.heightMillimeters,
                      {}};
            for (auto output : m.outputs) {
                const auto* info = resources->output(output);
                rect.outputs.push_back(info ? info->name : "?");
            }
            out.push_back(std::move(rect));
        }
        return out;
    }

    // Asks the server anew on each call and returns a copy, so a result kept from before a change
    // still holds the old geometry and can be compared with a later one.
    std::optional<Rect> monitor(const std::string& name) {
        for (const auto& m : monitors()) {
            if (m.name == name) return m;
        }
        return std::nullopt;
    }

    // Size of the whole root window in pixels, 0 by 0 when the server does not answer. Since it
    // waits for a reply, it also serves as a round trip: requests sent earlier on this connection
    // have been processed when it returns.
    std::pair<unsigned, unsigned> framebuffer() {
        const auto size = connection_.currentScreenSize();
        return size ? std::pair<unsigned, unsigned>{size->width, size->height} : std::pair<unsigned, unsigned>{};
    }

    void deleteMonitor(const std::string& name) { (void)x11::deleteMonitor(connection_, atom(name)); }

    // Names of the modes the server has that carry our prefix.
    std::vector<std::string> prefixedModes() {
        std::vector<std::string> names;
        if (auto resources = x11::screenResources(connection_)) {
            for (const auto& mode : resources->modes) {
                // The full name is kept, token included, so that a test can tell one sender's mode
                // from another's of the same size and rate.
                if (mode.name.starts_with("pravex-")) names.push_back(mode.name);
            }
        }
        return names;
    }

    // Those modes without their senders' tokens (see shapeOf).
    std::vector<std::string> modeShapes() {
        std::vector<std::string> shapes;
        for (const auto& name : prefixedModes())
            shapes.push_back(shapeOf(name));
        return shapes;
    }

    // The refresh rate of our mode of that shape; 0 when there is none.
    double modeRate(const std::string& shape) {
        // Gives the rate the server reports for the mode's timing, which may lie slightly above
        // the nominal rate in its name. The 0 for a missing mode makes a check such as "at least
        // 60" fail by itself.
        if (auto resources = x11::screenResources(connection_)) {
            for (const auto& mode : resources->modes) {
                if (mode.name.starts_with(ownedModePrefix) && shapeOf(mode.name) == shape) return mode.refreshRate;
            }
        }
        return 0;
    }

    // CRTCs that show a picture: "DUMMY1 3008x1692+1920+0".
    std::vector<std::string> litCrtcs() {
        std::vector<std::string> lit;
        if (auto resources = x11::screenResources(connection_)) {
            for (const auto& crtc : resources->crtcs) {
                // Mode 0 is RandR's None: the CRTC is switched off and has no picture to report.
                if (crtc.mode == 0) continue;
                std::string outputs;
                for (auto output : crtc.outputs)
                    outputs += resources->output(output) ? resources->output(output)->name : "?";
                // The text follows X geometry notation, size and then offset, so one string
                // comparison covers the output, the mode's size and the position.
                lit.push_back(outputs + " " + std::to_string(crtc.rect.width) + "x" + std::to_string(crtc.rect.height) +
                              "+" + std::to_string(crtc.rect.x) + "+" + std::to_string(crtc.rect.y));
            }
        }
        return lit;
    }

    // Whether the server shows the monitor on a lit CRTC (the pointer can
    // enter it).
    bool shownOnACrtc(const std::string& name) {
        // A monitor can exist with no CRTC behind it, as a mere rectangle in the server's list.
        // This tells the two cases apart; a failed query counts as not shown.
        auto monitors = x11::listMonitors(connection_, x11::MonitorSelection::all);
        auto resources = x11::screenResources(connection_);
        if (!monitors || !resources) return false;
        const auto* monitor = x11::findMonitor(*monitors, atom(name));
        return monitor && resources->crtcShowing(*monitor);
    }

    // XTest motion, as xdotool mousemove makes it: the server moves the
    // pointer as if the mouse had, within the screens it can reach.
    Point movePointer(int x, int y) {
        // Detail 0 makes the motion absolute, in coordinates of the root window. The query that
        // follows goes over the same connection, so the server handles it after the motion, and
        // the result is where the pointer ended up, which differs from x and y when the server
        // held it back.
        xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection_.root(),
                            static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
        return pointer();
    }

    Point pointer() {
        std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
            xcb_query_pointer_reply(c(), xcb_query_pointer(c(), connection_.root()), nullptr), &std::free);
        // The failure value lies outside the root window and so equals no target the tests move
        // to.
        return reply ? Point{reply->root_x, reply->root_y} : Point{-1, -1};
    }

    // Lights every free output with a small mode of the test's own, right
    // of the desktop, as a user with many screens would. Returns how many.
    int occupyFreeOutputs() {
        // Works in two passes: first it pairs each free output with a CRTC of its own, then it
        // grows the framebuffer once for all of them and lights them side by side. The width
        // needed is known only after the first pass.
        auto resources = x11::screenResources(connection_);
        if (!resources) return 0;
        const auto timing = cvtReducedBlankingMode(640, 480, 60.0);
        const auto mode = createMode(connection_, *timing, "test-occupied-640x480");
        if (!mode) return 0;
        // Kept before anything is lit, so that releaseOccupiedOutputs destroys the mode even if no
        // output could be switched on.
        occupyingMode_ = *mode;
        const auto desktop = framebuffer();
        // CRTCs already spoken for. It starts with those in use and takes in each one picked
        // below, because several outputs can list the same CRTC as possible and would otherwise be
        // given it twice.
        std::set<xcb_randr_crtc_t> busy;
        for (const auto& crtc : resources->crtcs) {
            if (crtc.inUse()) busy.insert(crtc.id);
        }
        // Each pick takes 640 pixels of width. With 15 picks and a desktop 1920 wide the
        // framebuffer grows to 1920 + 9600 = 11520; it has to grow before the CRTCs are set, since
        // the server refuses a CRTC that reaches outside the screen.
        std::vector<std::pair<xcb_randr_output_t, xcb_randr_crtc_t>> picks;
        for (const auto& output : resources->outputs) {
            if (output.crtc != 0) continue;
            for (auto crtc : output.possibleCrtcs) {
                if (busy.contains(crtc)) continue;
                busy.insert(crtc);
                picks.emplace_back(output.id, crtc);
                break;
            }
        }
        (void)setFramebufferSize(
            connection_, {static_cast<int>(desktop.first + 640 * picks.size()), static_cast<int>(desktop.second)},
            25.4 / 96);
        // Read again for a current configuration timestamp: RandR turns down a CRTC change that
        // carries an outdated one.
        resources = x11::screenResources(connection_);
        int x = static_cast<int>(desktop.first);
        for (const auto& [output, crtc] : picks) {
            (void)addOutputMode(connection_, output, *mode);
            // Only pairs that were really lit are remembered and counted, so the tests' check for
            // 15 fails if a single output stayed dark.
            if (setCrtc(connection_, crtc, resources->configTimestamp, x, 0, *mode, {output}))
                occupied_.emplace_back(output, crtc);
            // Moves on even after a failed output, which leaves a gap rather than shifting the
            // positions planned for the rest.
            x += 640;
        }
        return static_cast<int>(occupied_.size());
    }

    // The user lights the output with a mode of their own and turns it off
    // again, as with a screen switched off: the dummy driver reports an
    // output connected once it has been lit.
    bool lightAndTurnOff(const std::string& outputName) {
        // Takes the first idle CRTC that can drive the output, shows a mode of the test's own
        // right of the desktop, and then undoes each step. Only the server's notion of the output
        // being connected is meant to remain.
        auto resources = x11::screenResources(connection_);
        if (!resources) return false;
        const auto* output = outputNamed(*resources, outputName);
        if (!output) return false;
        xcb_randr_crtc_t crtc = 0;
        for (auto candidate : output->possibleCrtcs) {
            const auto* info = resources->crtc(candidate);
            if (info && !info->inUse()) {
                crtc = candidate;
                break;
            }
        }
        if (crtc == 0) return false;
        // Copied out because `output` points into `resources`, which is read anew below; the
        // pointer does not survive that.
        const xcb_randr_output_t id = output->id;
        const auto desktop = framebuffer();
        const auto timing = cvtReducedBlankingMode(640, 480, 60.0);
        const auto mode = createMode(connection_, *timing, "test-once-640x480");
        if (!mode) return false;
        (void)setFramebufferSize(connection_, {static_cast<int>(desktop.first + 640), static_cast<int>(desktop.second)},
                                 25.4 / 96);
        (void)addOutputMode(connection_, id, *mode);
        // Lighting needs the timestamp as it stands after the resize, and the switching off below
        // reads it once more, because lighting the CRTC is a change too.
        resources = x11::screenResources(connection_);
        const bool lit = static_cast<bool>(
            setCrtc(connection_, crtc, resources->configTimestamp, static_cast<int>(desktop.first), 0, *mode, {id}));
        resources = x11::screenResources(connection_);
        (void)setCrtc(connection_, crtc, resources->configTimestamp, 0, 0, 0, {});
        // The order is RandR's: a mode cannot leave an output while a CRTC shows it there, and
        // cannot be destroyed while an output lists it. The framebuffer shrinks last, because it
        // must still hold all lit CRTCs.
        deleteOutputMode(connection_, id, *mode);
        destroyMode(connection_, *mode);
        (void)setFramebufferSize(connection_, {static_cast<int>(desktop.first), static_cast<int>(desktop.second)},
                                 25.4 / 96);
        // As xrandr does: the server asks the driver which outputs are connected.
        std::free(xcb_randr_get_screen_resources_reply(c(), xcb_randr_get_screen_resources(c(), connection_.root()),
                                                       nullptr));
        // Tells whether the output was lit at all; the results of switching it off are not part of
        // the answer.
        return lit;
    }

    // An output that is missing, or a failed query, reads as unknown, so a check for "connected"
    // fails in both cases.
    std::uint8_t outputConnection(const std::string& outputName) {
        auto resources = x11::screenResources(connection_);
        const auto* output = resources ? outputNamed(*resources, outputName) : nullptr;
        return output ? output->connection : std::uint8_t{XCB_RANDR_CONNECTION_UNKNOWN};
    }

    // Gives the output the EDID block a real screen would report (its
    // 8-byte header and an otherwise empty base block will do).
    void setEdid(const std::string& outputName) {
        // Bytes 1 to 6 become 0xff while bytes 0 and 7 stay 0, which forms the header; the other
        // 120 bytes are left at 0.
        std::vector<std::uint8_t> edid(128, 0);
        for (int i = 1; i < 7; ++i)
            edid[i] = 0xff;
        auto resources = x11::screenResources(connection_);
        const auto* output = resources ? outputNamed(*resources, outputName) : nullptr;
        if (!output) return;
        xcb_randr_change_output_property(c(), output->id, atom("EDID"), XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE,
                                         static_cast<std::uint32_t>(edid.size()), edid.data());
        xcb_flush(c());
        (void)framebuffer(); // a round trip: the property is set
    }

    // Undoes setEdid. The round trip at the end means that a bridge made afterwards no longer
    // finds the property.
    void removeEdid(const std::string& outputName) {
        auto resources = x11::screenResources(connection_);
        const auto* output = resources ? outputNamed(*resources, outputName) : nullptr;
        if (!output) return;
        xcb_randr_delete_output_property(c(), output->id, atom("EDID"));
        (void)framebuffer();
    }

    // Takes the desktop size from before the outputs were occupied, since the present framebuffer
    // still includes their room. CRTCs go dark first, then the outputs drop the mode, and only
    // then can the framebuffer shrink.
    void releaseOccupiedOutputs(std::pair<unsigned, unsigned> desktop) {
        auto resources = x11::screenResources(connection_);
        for (const auto& [output, crtc] : occupied_) {
            (void)setCrtc(connection_, crtc, resources->configTimestamp, 0, 0, 0, {});
            deleteOutputMode(connection_, output, occupyingMode_);
        }
        occupied_.clear();
        // One mode is shared by all the occupied outputs, so it is destroyed once, after the last
        // of them has let go of it. The 0 set afterwards keeps a second call from destroying it
        // again.
        if (occupyingMode_ != 0) destroyMode(connection_, occupyingMode_);
        occupyingMode_ = 0;
        (void)setFramebufferSize(connection_, {static_cast<int>(desktop.first), static_cast<int>(desktop.second)},
                                 25.4 / 96);
    }

private:
    // The pointer leads into `resources` and is valid only as long as that object is neither
    // destroyed nor assigned to.
    static const x11::Output* outputNamed(const x11::ScreenResources& resources, const std::string& name) {
        for (const auto& output : resources.outputs) {
            if (output.name == name) return &output;
        }
        return nullptr;
    }

    // A constructor cannot return an error, so failures are thrown; googletest reports the
    // exception as a failed test. RandR 1.5 is required because monitor objects came with that
    // version.
    static x11::Connection open(const std::string& display) {
        auto connection = x11::Connection::open(display);
        if (!connection) throw std::runtime_error(connection.error().description());
        if (auto randr = x11::requireRandr15(*connection); !randr)
            throw std::runtime_error(randr.error().description());
        return std::move(connection.value());
    }
    xcb_connection_t* c() const { return connection_.get(); }

    x11::Connection connection_;
    // 0 while no outputs are occupied.
    xcb_randr_mode_t occupyingMode_ = 0;
    // The pairs that occupyFreeOutputs lit, and the only ones that releaseOccupiedOutputs switches
    // off.
    std::vector<std::pair<xcb_randr_output_t, xcb_randr_crtc_t>> occupied_;
};

// A sender in a process of its own: it creates a 2560x1440 display and
// keeps it until told to end (then gives everything back) or killed.
class ChildSender {
public:
    // Returns in the parent only once the child has reported its display or died, so the tests
    // need no waiting of their own. Without pipes no child is started, and both pid() and
    // displayID() stay 0.
    explicit ChildSender(const std::string& display) {
        // `up` carries the display ID from child to parent, `down` the single byte that tells the
        // child to end. Each side closes the ends it does not use.
        int up[2];
        int down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            // The bridge is made after the fork, so its connection to the server belongs to the
            // child alone and ends with it.
            auto bridge = makeX11VirtualDisplayBridge(display);
            std::uint32_t id = bridge->createVirtualDisplay(2560, 1440, 60.0, false, "Tessaly");
            (void)!::write(up[1], &id, sizeof id);
            // The child waits here while its display stands. The read also returns when the parent
            // closes its end of the pipe, so the child does not outlive a parent that has gone.
            char go = 0;
            (void)!::read(down[0], &go, 1);
            // _exit runs no destructors, so the bridge has to be dropped by hand to give the
            // display back. _exit itself is used so that the copy of the test program in the child
            // does not run exit handlers or flush output buffers inherited from the parent.
            bridge.reset();
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        toChild_ = down[1];
        // The parent has closed its own copy of the writing end, so a child that dies before
        // reporting makes this read return 0 bytes instead of blocking. Anything short of a full
        // ID counts as no display.
        if (::read(up[0], &id_, sizeof id_) != sizeof id_) id_ = 0;
        ::close(up[0]);
    }
    // The check matters after end() or kill(), when pid_ is 0: passed to the system call, 0 would
    // mean the whole process group of the test program.
    ~ChildSender() {
        if (pid_ > 0) kill();
    }

    pid_t pid() const { return pid_; }
    std::uint32_t displayID() const { return id_; }

    // Comes back only after the child has exited, and the child exits only after dropping its
    // bridge. Tests can therefore look at the server straight away.
    void end() {
        char go = 1;
        (void)!::write(toChild_, &go, 1);
        reap();
    }
    // SIGKILL cannot be caught, so the child's bridge gets no chance to clean up and its monitor,
    // mode and lit output stay on the server, which is the state the clean-up tests start from.
    void kill() {
        ::kill(pid_, SIGKILL);
        reap();
    }

private:
    // Waits for the child so that no zombie remains, and sets pid_ to 0 so that a second call does
    // nothing.
    void reap() {
        if (pid_ <= 0) return;
        ::close(toChild_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

    // 0 when there is no child left to wait for.
    pid_t pid_ = 0;
    int toChild_ = -1;
    std::uint32_t id_ = 0;
};

// A sender done by hand on a connection of its own, the way the bridge
// does it: it owns its mark's selection with a window of that connection,
// lights an output with a mode of its own right of the desktop, marks the
// output, sets a monitor on it and lists the monitor under its mark.
// Closing the connection is the sender being killed: what it made stays.
class HandMadeSender {
public:
    // Throws when the server cannot be reached. The token is chosen by the caller, so a test knows
    // the full names of the mark and the mode beforehand.
    HandMadeSender(const std::string& display, const std::string& token)
        : connection_(open(display)), markName_("PRAVEX_SENDER_" + token) {
        xcb_connection_t* c = connection_->get();
        mark_ = *x11::internAtom(*connection_, markName_);
        // A selection needs a window as its owner. This one is input-only, 1 by 1, and never
        // mapped, so it has no effect on the screen. It goes away with the connection, and the
        // selection loses its owner with it.
        const xcb_window_t window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection_->root(), -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(c, window, mark_, XCB_CURRENT_TIME);
        (void)connection_->currentScreenSize(); // a round trip: it owns the selection
    }

    // Shows a width x height mode named modeName on the output, right of
    // everything the framebuffer holds, as the monitor monitorName.
    bool light(const std::string& outputName, const std::string& monitorName, const std::string& modeName,
               unsigned width, unsigned height) {
        // Follows the order the server demands: mode made, framebuffer grown, mode added to the
        // output, CRTC set. The marks come last. It stops at the first step that fails, returns
        // false, and leaves undoing to giveBack.
        auto resources = x11::screenResources(*connection_);
        if (!resources) return false;
        const x11::Output* output = nullptr;
        for (const auto& o : resources->outputs) {
            if (o.name == outputName) output = &o;
        }
        if (!output) return false;
        for (auto candidate : output->possibleCrtcs) {
            const auto* info = resources->crtc(candidate);
            if (info && !info->inUse()) {
                crtc_ = candidate;
                break;
            }
        }
        if (crtc_ == 0) return false;
        // Kept as a plain ID, because `output` points into the resources that are read anew
        // further down.
        output_ = output->id;
        const auto screen = connection_->currentScreenSize();
        const auto timing = cvtReducedBlankingMode(width, height, 60.0);
        const auto mode = createMode(*connection_, *timing, modeName);
        if (!screen || !mode) return false;
        mode_ = *mode;
        // The present right edge becomes the new monitor's left edge, so senders lit one after the
        // other stand in that order from left to right.
        const int x = screen->width;
        // The width grows by the mode's width, while the height is the larger of the two: a 720
        // high mode does not shorten a taller desktop.
        if (!setFramebufferSize(*connection_, {x + static_cast<int>(width), std::max(screen->height, int(height))},
                                25.4 / 96)) {
            return false;
        }
        if (!addOutputMode(*connection_, output_, mode_)) return false;
        // Read again for the timestamp, which the CRTC change has to match.
        resources = x11::screenResources(*connection_);
        if (!resources || !setCrtc(*connection_, crtc_, resources->configTimestamp, x, 0, mode_, {output_})) {
            return false;
        }
        xcb_connection_t* c = connection_->get();
        const auto outputMark = *x11::internAtom(*connection_, "PRAVEX_SENDER");
        // The output's property holds the mark as an atom: one item of 32 bits. It links the
        // output to its sender even for someone who looks at the outputs only.
        xcb_randr_change_output_property(c, output_, outputMark, XCB_ATOM_ATOM, 32, XCB_PROP_MODE_REPLACE, 1, &mark_);
        x11::Monitor monitor;
        monitor.name = *x11::internAtom(*connection_, monitorName);
        monitor.rect = x11::Rect{x, 0, static_cast<int>(width), static_cast<int>(height)};
        // A fixed physical size; the test that uses this sender does not look at it.
        monitor.widthMillimeters = 300;
        monitor.heightMillimeters = 200;
        monitor.outputs = {output_};
        if (!x11::setMonitor(*connection_, monitor)) return false;
        monitor_ = monitor.name;
        // The same atom that names the selection also names this property on the root window,
        // whose value is the monitor's name atom. The property stays when the connection closes
        // while the selection's owner does not, and that difference marks what a killed sender
        // left.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, connection_->root(), mark_, XCB_ATOM_ATOM, 32, 1, &monitor_);
        // A round trip, so that the two property changes, which are merely queued by XCB, have
        // reached the server before the test goes on.
        return static_cast<bool>(connection_->currentScreenSize());
    }

    // Killed: the server drops the selection's owner.
    void close() { connection_.reset(); }

    // Ends as a sender does: what it made is given back, the framebuffer
    // shrunk to `desktop`.
    void giveBack(std::pair<unsigned, unsigned> desktop) {
        // Does nothing after close(): the connection is gone, and what was made stays for another
        // sender to remove.
        if (!connection_) return;
        if (auto resources = x11::screenResources(*connection_)) {
            (void)setCrtc(*connection_, crtc_, resources->configTimestamp, 0, 0, 0, {});
        }
        // The CRTC is dark by now, so the output can let go of the mode, after which the mode can
        // be destroyed.
        deleteOutputMode(*connection_, output_, mode_);
        destroyMode(*connection_, mode_);
        (void)x11::deleteMonitor(*connection_, monitor_);
        // Properties of the root window outlive the client that set them, so the list has to be
        // deleted explicitly.
        xcb_delete_property(connection_->get(), connection_->root(), mark_);
        (void)setFramebufferSize(*connection_, {static_cast<int>(desktop.first), static_cast<int>(desktop.second)},
                                 25.4 / 96);
        connection_.reset();
    }

private:
    static x11::Connection open(const std::string& display) {
        auto connection = x11::Connection::open(display);
        if (!connection) throw std::runtime_error(connection.error().description());
        return std::move(connection.value());
    }

    // Optional so that close() can end the connection while the object lives on.
    std::optional<x11::Connection> connection_;
    std::string markName_;
    xcb_atom_t mark_ = XCB_ATOM_NONE;
    xcb_randr_output_t output_ = 0;
    xcb_randr_crtc_t crtc_ = 0;
    xcb_randr_mode_t mode_ = 0;
    xcb_atom_t monitor_ = XCB_ATOM_NONE;
};

// The server is shared by all tests of the suite, while the view, the timers and the log capture
// are new for each. Each test must therefore leave the server as it found it. A bridge made in a
// test body is a local and is destroyed before the fixture's timer queue, to which it holds a
// pointer.
class X11BridgeTest : public ::testing::Test {
protected:
    // An empty display name means that no server started; the reason is then in noServer_, and
    // SetUp passes it on.
    static void SetUpTestSuite() {
        display_ = testing::startPrivateXServer(std::string(PRAVEX_SOURCE_DIR) + "/scripts/xserver", &noServer_);
    }
    static void TearDownTestSuite() {
        if (!display_.empty()) runCommand(std::string(PRAVEX_SOURCE_DIR) + "/scripts/xserver stop " + display_);
        display_.clear();
    }

    void SetUp() override {
        if (display_.empty()) PRAVEX_SKIP_WITHOUT_XSERVER(noServer_);
        view = std::make_unique<ServerView>(display_);
        // The size every test measures from: positions are expected at desktop.first and heights
        // as the maximum with desktop.second, so the tests do not depend on the server's
        // resolution. The checks below make a leftover show up here rather than as a puzzling
        // failure further on.
        desktop = view->framebuffer();
        ASSERT_EQ(view->monitors().size(), 1u) << "a test left a monitor behind";
        ASSERT_EQ(view->litCrtcs().size(), 1u) << "a test left a CRTC lit";
        desktopCrtc = view->litCrtcs().front();
    }

    std::shared_ptr<PlatformVirtualDisplayBridge> makeBridge() {
        // The bridge's timers run on the fixture's manual queue, so its delays pass only when a
        // test calls delays.advance, and a delay of two seconds costs no real time.
        return makeX11VirtualDisplayBridge(display_, {.timerQueue = &delays});
    }

    std::vector<std::string> bridgeLines() const { return capture.lines(log::Stream::err); }

    // The desktop as it was before the test: no monitor, mode, lit CRTC or
    // framebuffer growth of ours.
    void expectNothingOfOursLeft() {
        // Compares with what SetUp recorded. The modes count even when no output uses them, since
        // a mode stays on the server until it is destroyed.
        EXPECT_EQ(view->monitors().size(), 1u);
        EXPECT_EQ(view->prefixedModes(), std::vector<std::string>{});
        EXPECT_EQ(view->litCrtcs(), std::vector<std::string>{desktopCrtc});
        EXPECT_EQ(view->framebuffer(), desktop);
    }

    // The shape of a 60 Hz mode of ours (see shapeOf).
    static std::string ourMode(const std::string& output, unsigned width, unsigned height) {
        // The rate is the nominal one in the name; the timing's real rate may be slightly higher.
        return output + "-" + std::to_string(width) + "x" + std::to_string(height) + "@60.00";
    }

    static std::string display_;
    static inline std::string noServer_;
    std::unique_ptr<ServerView> view;
    std::pair<unsigned, unsigned> desktop;
    std::string desktopCrtc;
    ManualMainQueue delays;
    log::Capture capture;
};

std::string X11BridgeTest::display_;

// Takes a copy, so the caller's list keeps its order. For comparisons where the order in which the
// server lists modes or CRTCs does not matter.
std::vector<std::string> sorted(std::vector<std::string> strings) {
    std::sort(strings.begin(), strings.end());
    return strings;
}

// A missing key or a value of another type throws, so the test fails instead of comparing a
// default.
std::uint64_t integer(const ModeDictionary& d, const char* key) { return std::get<std::uint64_t>(d.at(key)); }
double number(const ModeDictionary& d, const char* key) { return std::get<double>(d.at(key)); }

TEST_F(X11BridgeTest, CreatesMonitorOnAFreeOutputRightOfTheDesktop) {
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(3024, 1964, 60.0, false, "Tessaly");
    ASSERT_NE(id, 0u) << ::testing::PrintToString(bridgeLines());

    // The display ID is the monitor's name atom.
    EXPECT_EQ(id, view->atom("Tessaly"));
    const auto monitor = view->monitor("Tessaly");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->x, static_cast<int>(desktop.first));
    EXPECT_EQ(monitor->y, 0);
    EXPECT_EQ(monitor->width, 3024u);
    EXPECT_EQ(monitor->height, 1964u);
    // 96 pixels an inch: square pixels.
    EXPECT_EQ(monitor->widthMillimeters, 800u);
    // At 25.4 / 96 millimeters a pixel, 3024 pixels make 800.1 and 1964 make 519.6. Rounded to the
    // nearest these are 800 and 520; cutting off would give 519.
    EXPECT_EQ(monitor->heightMillimeters, 520u);
    EXPECT_EQ(monitor->outputs, std::vector<std::string>{"DUMMY1"});
    // As the user sees it.
    EXPECT_NE(runCommand("xrandr --display " + display_ + " --listmonitors")
                  .find("Tessaly 3024/800x1964/520+" + std::to_string(desktop.first) + "+0  DUMMY1"),
              std::string::npos);
    EXPECT_EQ(view->litCrtcs(),
              (std::vector<std::string>{desktopCrtc, "DUMMY1 3024x1964+" + std::to_string(desktop.first) + "+0"}));
    EXPECT_EQ(view->modeShapes(), std::vector<std::string>{ourMode("DUMMY1", 3024, 1964)});
    EXPECT_TRUE(view->shownOnACrtc("Tessaly"));
    // Reduced blanking rounds the clock up: never below the rate asked for.
    EXPECT_GE(view->modeRate(ourMode("DUMMY1", 3024, 1964)), 60.0);
    EXPECT_LT(view->modeRate(ourMode("DUMMY1", 3024, 1964)), 60.1);
    EXPECT_EQ(view->framebuffer(),
              (std::pair<unsigned, unsigned>{desktop.first + 3024, std::max(desktop.second, 1964u)}));
    // Neither the fallback nor the HiDPI note.
    EXPECT_EQ(bridgeLines().size(), 1u) << ::testing::PrintToString(bridgeLines());

    const auto offered = bridge->offeredModes(id);
    // 48 modes at scale 1, the size asked for first. With HiDPI the list doubles, as the HiDPI
    // test shows.
    ASSERT_EQ(offered.size(), 48u);
    EXPECT_EQ(offered[0].pixelWidth, 3024u);
    EXPECT_EQ(offered[0].pixelHeight, 1964u);
    EXPECT_EQ(bridge->availableModes(id).size(), 48u);
    const auto active = bridge->activeMode(id);
    ASSERT_TRUE(active);
    EXPECT_EQ(integer(*active, "pixelWidth"), 3024u);
    EXPECT_EQ(number(*active, "scale"), 1.0);

    // Dropping the bridge gives everything back at once; no timer is advanced here, unlike after
    // destroyVirtualDisplay.
    bridge.reset();
    expectNothingOfOursLeft();
}

TEST_F(X11BridgeTest, XTestMotionPutsThePointerInsideTheVirtualDisplay) {
    auto bridge = makeBridge();
    ASSERT_NE(bridge->createVirtualDisplay(3024, 1964, 60.0, false, "Tessaly"), 0u);
    const auto monitor = view->monitor("Tessaly");
    ASSERT_TRUE(monitor);
    // Into the new screen, and to a spot below the bottom of the old one.
    for (const auto target : {Point{monitor->x + 580, 100}, Point{monitor->x + 3000, 1900}}) {
        EXPECT_EQ(view->movePointer(target.x, target.y), target);
    }
    // Puts the pointer back on the first screen before the bridge goes and takes its monitor
    // along.
    view->movePointer(10, 10);
}

TEST_F(X11BridgeTest, HiDPIOffersEverySizeAlsoAtTwiceTheScaleAndSaysHowX11Scales) {
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(3024, 1964, 60.0, true, "Tessaly");
    ASSERT_NE(id, 0u);
    const auto modes = bridge->availableModes(id);
    EXPECT_EQ(modes.size(), 96u);
    // 48 sizes at scale 1 and the same number at scale 2 make the 96.
    EXPECT_EQ(std::count_if(modes.begin(), modes.end(), [](const auto& m) { return number(m, "scale") == 2.0; }), 48);
    EXPECT_TRUE(bridge->activeMode(id));

    // X11 has no scale per monitor: one line says how applications choose theirs.
    ASSERT_TRUE(bridge->applyMode(id, 1512, 982, 3024, 1964, 60.0));
    const auto lines = bridgeLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Xft.dpi") != std::string::npos; }),
              1)
        << ::testing::PrintToString(lines);
}

TEST_F(X11BridgeTest, ApplySetsTheModeOnTheSameOutput) {
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(3008, 1692, 60.0, true, "Tessaly");
    ASSERT_NE(id, 0u);

    // The logical size is half the pixel size in each direction, which is how a mode asks for
    // scale 2.
    ASSERT_TRUE(bridge->applyMode(id, 1920, 1080, 3840, 2160, 60.0));
    auto monitor = view->monitor("Tessaly");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->x, static_cast<int>(desktop.first));
    EXPECT_EQ(monitor->width, 3840u);
    EXPECT_EQ(monitor->height, 2160u);
    // At scale 2 a pixel is half as wide: 3840 * 25.4 / 192 = 508.
    EXPECT_EQ(monitor->widthMillimeters, 508u);
    EXPECT_EQ(monitor->outputs, std::vector<std::string>{"DUMMY1"});
    EXPECT_EQ(view->litCrtcs(),
              (std::vector<std::string>{desktopCrtc, "DUMMY1 3840x2160+" + std::to_string(desktop.first) + "+0"}));
    EXPECT_EQ(view->framebuffer(),
              (std::pair<unsigned, unsigned>{desktop.first + 3840, std::max(desktop.second, 2160u)}));
    auto active = bridge->activeMode(id);
    ASSERT_TRUE(active);
    EXPECT_EQ(integer(*active, "logicalWidth"), 1920u);
    EXPECT_EQ(number(*active, "scale"), 2.0);
    // The pointer reaches the grown part.
    EXPECT_EQ(view->movePointer(monitor->x + 3800, 2100), (Point{monitor->x + 3800, 2100}));
    view->movePointer(10, 10);

    // Smaller again: the framebuffer gives the room back. A size shown
    // before is shown with the mode made then.
    ASSERT_TRUE(bridge->applyMode(id, 1280, 720, 1280, 720, 60.0));
    EXPECT_EQ(view->monitor("Tessaly")->width, 1280u);
    // The height is back to the desktop's own, since 720 is not taller than the desktop; only the
    // width still includes the monitor.
    EXPECT_EQ(view->framebuffer(), (std::pair<unsigned, unsigned>{desktop.first + 1280, desktop.second}));
    ASSERT_TRUE(bridge->applyMode(id, 3008, 1692, 3008, 1692, 60.0));
    auto modes = view->modeShapes();
    std::sort(modes.begin(), modes.end());
    // Three sizes were applied and one was set at creation, yet there are three modes: 3008x1692
    // was used twice under one mode.
    EXPECT_EQ(modes, (std::vector<std::string>{ourMode("DUMMY1", 1280, 720), ourMode("DUMMY1", 3008, 1692),
                                               ourMode("DUMMY1", 3840, 2160)}));

    // Drops the lines logged so far, so that the next comparison sees only what the refusal
    // writes. A size that was not offered is turned down without touching the mode that is
    // showing.
    capture.clear();
    EXPECT_FALSE(bridge->applyMode(id, 1000, 700, 1000, 700, 60.0));
    EXPECT_EQ(bridgeLines(), std::vector<std::string>{"[VirtualDisplayBridge] No mode found for 1000x700 (1000x700 "
                                                      "logical) on display " +
                                                      std::to_string(id)});
    EXPECT_EQ(view->monitor("Tessaly")->width, 3008u);

    bridge.reset();
    expectNothingOfOursLeft();
}

TEST_F(X11BridgeTest, DestroyedMonitorStaysTwoSecondsThenNothingIsLeft) {
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(2560, 1440, 60.0, false, "Tessaly");
    ASSERT_NE(id, 0u);
    // Makes a second mode on the output, so the final check also covers a mode that was no longer
    // showing when the display was destroyed.
    ASSERT_TRUE(bridge->applyMode(id, 1920, 1080, 1920, 1080, 60.0));
    bridge->destroyVirtualDisplay(id);
    EXPECT_TRUE(view->monitor("Tessaly"));
    // One millisecond before the limit the monitor and its lit CRTC must still be there; the
    // single millisecond below then tips it over. Together the two steps pin the delay to exactly
    // two seconds.
    delays.advance(1999ms);
    EXPECT_TRUE(view->monitor("Tessaly"));
    EXPECT_EQ(view->litCrtcs().size(), 2u);
    delays.advance(1ms);
    EXPECT_FALSE(view->monitor("Tessaly"));
    expectNothingOfOursLeft();
}

TEST_F(X11BridgeTest, QuickStopThenStartTakesASecondOutput) {
    auto bridge = makeBridge();
    auto service = std::make_unique<VirtualDisplayService>(bridge);

    const auto first = service->createDisplay(3008, 1692, 60.0, false);
    ASSERT_NE(first, 0u);
    // The next session starts while the first display is still retiring.
    const auto second = service->createDisplay(3008, 1692, 60.0, false);
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, first);
    auto old = view->monitor("Tessaly");
    auto fresh = view->monitor("Tessaly 2");
    ASSERT_TRUE(old);
    ASSERT_TRUE(fresh);
    // The first display still holds the plain name, so the second gets a number appended, and with
    // it another atom and another display ID.
    EXPECT_EQ(second, view->atom("Tessaly 2"));
    EXPECT_FALSE(overlaps(*old, *fresh));
    EXPECT_EQ(old->outputs, std::vector<std::string>{"DUMMY1"});
    EXPECT_EQ(fresh->outputs, std::vector<std::string>{"DUMMY2"});
    // The service now answers for the second display only.
    EXPECT_EQ(service->availableModes().size(), 48u);
    EXPECT_EQ(view->movePointer(fresh->x + 100, 100), (Point{fresh->x + 100, 100}));

    delays.advance(2s);
    EXPECT_FALSE(view->monitor("Tessaly"));
    EXPECT_TRUE(view->monitor("Tessaly 2"));
    EXPECT_EQ(view->modeShapes(), std::vector<std::string>{ourMode("DUMMY2", 3008, 1692)});
    EXPECT_EQ(view->movePointer(fresh->x + 200, 200), (Point{fresh->x + 200, 200}));

    // A third session takes the first one's output and room again rather
    // than moving ever further right.
    const auto third = service->createDisplay(3008, 1692, 60.0, false);
    ASSERT_NE(third, 0u);
    const auto again = view->monitor("Tessaly");
    ASSERT_TRUE(again);
    // The second display still stands to the right when the third is placed, so the free room
    // between the desktop and it is found and reused.
    EXPECT_EQ(again->x, static_cast<int>(desktop.first));
    EXPECT_EQ(again->outputs, std::vector<std::string>{"DUMMY1"});
    EXPECT_FALSE(overlaps(*again, *view->monitor("Tessaly 2")));
    view->movePointer(10, 10);

    // The test still holds the bridge, so ending the service only retires its displays; they go
    // after the usual two seconds.
    service.reset();
    delays.advance(2s);
    expectNothingOfOursLeft();
}

TEST_F(X11BridgeTest, MonitorDeletedBySomeoneElseIsATermination) {
    auto bridge = makeBridge();
    std::mutex mutex;
    std::vector<std::uint32_t> terminated;
    std::vector<std::string> reasons;
    // The lock keeps the two vectors consistent whichever thread the handler is called on.
    bridge->setTerminationHandler([&](std::uint32_t id, std::string reason) {
        std::lock_guard lock(mutex);
        terminated.push_back(id);
        reasons.push_back(reason);
    });
    const auto id = bridge->createVirtualDisplay(2560, 1440, 60.0, false, "Tessaly");
    ASSERT_NE(id, 0u);
    capture.clear();

    // Removes only the monitor object. The mode and the lit CRTC are still there, and giving them
    // back is left to the bridge.
    view->deleteMonitor("Tessaly");
    // Found by the bridge's own check, half a second on.
    delays.advance(500ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(terminated, std::vector<std::uint32_t>{id});
        EXPECT_EQ(reasons, std::vector<std::string>{"the virtual display was removed by another program"});
    }
    EXPECT_EQ(bridgeLines(),
              std::vector<std::string>{"[VirtualDisplayBridge] Virtual display " + std::to_string(id) + " terminated"});
    EXPECT_TRUE(bridge->availableModes(id).empty());
    // The output it drove is given back as well.
    expectNothingOfOursLeft();
}

TEST_F(X11BridgeTest, WhatAKilledSenderLeftIsRemovedAtTheNextStart) {
    {
        ChildSender child(display_);
        ASSERT_GT(child.pid(), 0);
        ASSERT_NE(child.displayID(), 0u);
        // The child is gone when this returns, and nothing has cleaned up after it.
        child.kill();
    }
    const auto leftover = view->monitor("Tessaly");
    ASSERT_TRUE(leftover);
    EXPECT_EQ(leftover->outputs, std::vector<std::string>{"DUMMY1"});
    const auto leftModes = view->prefixedModes();
    ASSERT_EQ(leftModes.size(), 1u);
    const auto killed = senderTokenOfModeName(leftModes.front());
    ASSERT_TRUE(killed) << leftModes.front();
    // Rebuilding the name from the token found in it shows that the name consists of token,
    // output, size and rate and nothing else.
    EXPECT_EQ(leftModes.front(), ownedModeName(*killed, "DUMMY1", 2560, 1440, 60.0));

    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(3008, 1692, 60.0, false, "Tessaly");
    ASSERT_NE(id, 0u);
    // Its name, output and room are free again.
    EXPECT_EQ(id, view->atom("Tessaly"));
    const auto monitor = view->monitor("Tessaly");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->x, static_cast<int>(desktop.first));
    EXPECT_EQ(monitor->width, 3008u);
    EXPECT_EQ(monitor->outputs, std::vector<std::string>{"DUMMY1"});
    EXPECT_EQ(view->monitors().size(), 2u);
    // One mode only: the killed sender's 2560x1440 mode is gone from the server, not just from the
    // output.
    EXPECT_EQ(view->modeShapes(), std::vector<std::string>{ourMode("DUMMY1", 3008, 1692)});
    EXPECT_EQ(view->litCrtcs().size(), 2u);
    EXPECT_EQ(view->framebuffer(),
              (std::pair<unsigned, unsigned>{desktop.first + 3008, std::max(desktop.second, 1692u)}));
    const auto lines = bridgeLines();
    // The line has to name the killed sender's own mark, and exactly once, although a monitor, a
    // mode and an output were removed.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                return l.find("Removed what ended senders (" + senderMarkName(*killed) + ")") !=
                                       std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(lines);

    bridge.reset();
    expectNothingOfOursLeft();
}

TEST_F(X11BridgeTest, ARunningSendersMonitorIsLeftAlone) {
    ChildSender child(display_);
    ASSERT_GT(child.pid(), 0);
    ASSERT_NE(child.displayID(), 0u);
    const auto theirs = view->monitor("Tessaly");
    ASSERT_TRUE(theirs);
    const auto theirModes = view->prefixedModes();
    ASSERT_EQ(theirModes.size(), 1u);
    const auto theirMode = theirModes.front();
    EXPECT_EQ(shapeOf(theirMode), ourMode("DUMMY1", 2560, 1440));

    auto bridge = makeBridge();
    // Asks for the name the child's display already has, so the bridge must pick another name,
    // another output and the room after it.
    const auto id = bridge->createVirtualDisplay(3008, 1692, 60.0, false, "Tessaly");
    ASSERT_NE(id, 0u);
    EXPECT_EQ(id, view->atom("Tessaly 2"));
    const auto ours = view->monitor("Tessaly 2");
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->outputs, std::vector<std::string>{"DUMMY2"});
    EXPECT_EQ(ours->x, theirs->x + static_cast<int>(theirs->width));
    const auto still = view->monitor("Tessaly");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->outputs, theirs->outputs);
    EXPECT_EQ(still->width, theirs->width);
    const auto modes = view->prefixedModes();
    // Compares the full name with its token: the child's very mode is still there, not a new one
    // of the same shape.
    EXPECT_EQ(std::count(modes.begin(), modes.end(), theirMode), 1) << ::testing::PrintToString(modes);
    EXPECT_EQ(sorted(view->modeShapes()), sorted({ourMode("DUMMY1", 2560, 1440), ourMode("DUMMY2", 3008, 1692)}));

    // Each gives back its own.
    child.end();
    // end() has waited for the child to exit, so its monitor must be gone without any delay.
    EXPECT_FALSE(view->monitor("Tessaly"));
    EXPECT_TRUE(view->monitor("Tessaly 2"));
    EXPECT_EQ(view->modeShapes(), std::vector<std::string>{ourMode("DUMMY2", 3008, 1692)});
    bridge.reset();
    expectNothingOfOursLeft();
}

TEST_F(X11BridgeTest, WithoutAFreeOutputTheMonitorHasNoneAndTheLogSaysSo) {
    // A failing ASSERT returns from the test at once. The destructor still releases the outputs
    // then; otherwise the monitor and CRTC counts in the next SetUp would not hold.
    struct Release {
        ServerView& view;
        std::pair<unsigned, unsigned> desktop;
        ~Release() { view.releaseOccupiedOutputs(desktop); }
    } release{*view, desktop};
    // All outputs but the one that shows the desktop: DUMMY1 to DUMMY15.
    ASSERT_EQ(view->occupyFreeOutputs(), 15);
    // The starting size for this test, in place of `desktop`, because the occupied outputs have
    // widened the framebuffer.
    const auto occupiedDesktop = view->framebuffer();
    {
        auto bridge = makeBridge();
        const auto id = bridge->createVirtualDisplay(2560, 1440, 60.0, false, "Tessaly");
        ASSERT_NE(id, 0u);
        const auto monitor = view->monitor("Tessaly");
        ASSERT_TRUE(monitor);
        EXPECT_EQ(monitor->outputs, std::vector<std::string>{});
        EXPECT_FALSE(view->shownOnACrtc("Tessaly"));
        EXPECT_EQ(monitor->x, static_cast<int>(occupiedDesktop.first));
        EXPECT_EQ(monitor->width, 2560u);
        EXPECT_EQ(view->prefixedModes(), std::vector<std::string>{});
        const auto lines = bridgeLines();
        // The note about the missing output comes first, followed by the one line that any
        // creation logs.
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "[VirtualDisplayBridge] No free X output to drive \"Tessaly\": it is a monitor without an "
                            "output, which the pointer and windows cannot enter; an X driver with virtual outputs "
                            "(such as the dummy driver's DUMMY1..DUMMY15 or VIRTUAL outputs) would allow it");
        // The server keeps the pointer on the screens it can show.
        EXPECT_FALSE(monitor->contains(view->movePointer(monitor->x + 100, 100).x, 100));
        view->movePointer(10, 10);

        // Applying still resizes it.
        ASSERT_TRUE(bridge->applyMode(id, 1920, 1080, 1920, 1080, 60.0));
        EXPECT_EQ(view->monitor("Tessaly")->width, 1920u);
    }
    EXPECT_FALSE(view->monitor("Tessaly"));
    // The bridge went out of scope first and gave back its own room; the occupied outputs still
    // have theirs, which `release` returns at the end of the test.
    EXPECT_EQ(view->framebuffer(), occupiedDesktop);
}

TEST_F(X11BridgeTest, PhysicalSizeGivesSquarePixelsAtTheModesScale) {
    // What to apply and the physical size expected. For example 2160 pixels at scale 1 are 571.5
    // millimeters and give 572, and 720 pixels are 190.5 and give 191: halves round up. 3024
    // pixels at scale 2 are 3024 * 25.4 / 192 = 400.05 and give 400.
    struct Step {
        std::uint32_t logicalWidth, logicalHeight, pixelWidth, pixelHeight;
        unsigned widthMillimeters, heightMillimeters;
    };
    // 96 pixels an inch at 1x, twice the density at 2x.
    const Step steps[] = {
        {1512, 982, 3024, 1964, 400, 260},
        {3840, 2160, 3840, 2160, 1016, 572},
        {1920, 1080, 3840, 2160, 508, 286},
        {1280, 720, 1280, 720, 339, 191},
    };
    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(3024, 1964, 60.0, true, "Tessaly");
    ASSERT_NE(id, 0u);
    // Although HiDPI is on, the display starts at scale 1, so the size is the same as without it.
    EXPECT_EQ(view->monitor("Tessaly")->widthMillimeters, 800u);
    EXPECT_EQ(view->monitor("Tessaly")->heightMillimeters, 520u);
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << step.logicalWidth << "x" << step.logicalHeight << " as " << step.pixelWidth
                                          << "x" << step.pixelHeight);
        ASSERT_TRUE(
            bridge->applyMode(id, step.logicalWidth, step.logicalHeight, step.pixelWidth, step.pixelHeight, 60.0));
        const auto monitor = view->monitor("Tessaly");
        ASSERT_TRUE(monitor);
        EXPECT_EQ(monitor->widthMillimeters, step.widthMillimeters);
        EXPECT_EQ(monitor->heightMillimeters, step.heightMillimeters);
    }
}

TEST_F(X11BridgeTest, AKilledSendersMonitorWithoutAnOutputIsRemovedARunningSendersIsKept) {
    struct Release {
        ServerView& view;
        std::pair<unsigned, unsigned> desktop;
        ~Release() { view.releaseOccupiedOutputs(desktop); }
    } release{*view, desktop};
    ASSERT_EQ(view->occupyFreeOutputs(), 15);
    const auto occupiedDesktop = view->framebuffer();
    {
        ChildSender killed(display_);
        ASSERT_NE(killed.displayID(), 0u);
        ASSERT_TRUE(view->monitor("Tessaly"));
        // With no output there is no mode either, and so no mode name with a token in it by which
        // the leftover could be traced to its sender.
        ASSERT_EQ(view->monitor("Tessaly")->outputs, std::vector<std::string>{});
        killed.kill();
    }
    ASSERT_TRUE(view->monitor("Tessaly"));

    // The next sender to start finds the leftover and removes it: its own
    // monitor takes the name and the room.
    ChildSender running(display_);
    ASSERT_NE(running.displayID(), 0u);
    EXPECT_EQ(running.displayID(), view->atom("Tessaly"));
    const auto theirs = view->monitor("Tessaly");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->x, static_cast<int>(occupiedDesktop.first));
    EXPECT_FALSE(view->monitor("Tessaly 2"));

    // A running sender's monitor stays.
    {
        auto bridge = makeBridge();
        const auto id = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly");
        ASSERT_NE(id, 0u);
        EXPECT_EQ(id, view->atom("Tessaly 2"));
        const auto still = view->monitor("Tessaly");
        ASSERT_TRUE(still);
        EXPECT_EQ(still->x, theirs->x);
        EXPECT_EQ(still->width, 2560u);
        const auto ours = view->monitor("Tessaly 2");
        ASSERT_TRUE(ours);
        // Directly after the running sender's monitor, which the child always creates 2560 wide.
        EXPECT_EQ(ours->x, theirs->x + 2560);
    }
    running.end();
    EXPECT_FALSE(view->monitor("Tessaly"));
    EXPECT_FALSE(view->monitor("Tessaly 2"));
    EXPECT_EQ(view->framebuffer(), occupiedDesktop);
}

TEST_F(X11BridgeTest, AKilledSendersModeAndOutputAreRemovedByItsMarkARunningSendersAreKept) {
    // Only the marks tell: neither sender is a process of this machine's.
    const auto killedMode = ownedModeName("00000000000000a1", "DUMMY3", 2560, 1440, 60.0);
    // Tokens fixed by the test; they differ so that the killed and the running sender can be told
    // apart.
    const auto runningMode = ownedModeName("00000000000000b2", "DUMMY2", 1280, 720, 60.0);

    HandMadeSender running(display_, "00000000000000b2");
    // Gives the running sender's things back and restores the framebuffer even when an ASSERT ends
    // the test early. It does so after the bridge, declared later, has been destroyed.
    struct GiveBack {
        HandMadeSender& sender;
        std::pair<unsigned, unsigned> desktop;
        ~GiveBack() { sender.giveBack(desktop); }
    } giveBack{running, desktop};
    // The running sender has to be lit first: it then stands directly right of the desktop and the
    // killed one right of it, so that the room that falls free lies at the end.
    ASSERT_TRUE(running.light("DUMMY2", "Tessaly 2", runningMode, 1280, 720));
    {
        HandMadeSender killed(display_, "00000000000000a1");
        ASSERT_TRUE(killed.light("DUMMY3", "Tessaly", killedMode, 2560, 1440));
        // Ends the connection and with it the ownership of the selection; the output stays lit and
        // its mode, monitor and marks remain.
        killed.close();
    }
    const int runningX = static_cast<int>(desktop.first);
    // With a desktop 1920 wide the running sender is at 1920 and the killed one at 3200, where the
    // new display has to appear as well.
    const int killedX = runningX + 1280;
    ASSERT_EQ(sorted(view->litCrtcs()), sorted({desktopCrtc, "DUMMY2 1280x720+" + std::to_string(runningX) + "+0",
                                                "DUMMY3 2560x1440+" + std::to_string(killedX) + "+0"}));
    auto modes = view->prefixedModes();
    ASSERT_EQ(sorted(modes), sorted({killedMode, runningMode}));

    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly");
    ASSERT_NE(id, 0u);
    // The killed sender's mode, output, monitor and room are given back;
    // the new display takes the first free output and the room after the
    // running sender's.
    EXPECT_EQ(id, view->atom("Tessaly"));
    const auto ours = view->monitor("Tessaly");
    ASSERT_TRUE(ours);
    // The leftover was on DUMMY3, so finding DUMMY1 here shows that the output is chosen as the
    // first free one and not inherited.
    EXPECT_EQ(ours->outputs, std::vector<std::string>{"DUMMY1"});
    EXPECT_EQ(ours->x, killedX);
    EXPECT_EQ(sorted(view->litCrtcs()), sorted({desktopCrtc, "DUMMY1 1920x1080+" + std::to_string(killedX) + "+0",
                                                "DUMMY2 1280x720+" + std::to_string(runningX) + "+0"}));
    modes = view->prefixedModes();
    EXPECT_EQ(std::count(modes.begin(), modes.end(), killedMode), 0) << ::testing::PrintToString(modes);
    EXPECT_EQ(std::count(modes.begin(), modes.end(), runningMode), 1) << ::testing::PrintToString(modes);
    EXPECT_EQ(modes.size(), 2u) << ::testing::PrintToString(modes);
    const auto theirs = view->monitor("Tessaly 2");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->outputs, std::vector<std::string>{"DUMMY2"});
    EXPECT_EQ(theirs->x, runningX);
    // The right edge follows the new, narrower monitor: with killedX 3200 it is 3200 + 1920 =
    // 5120, where the killed sender's 2560 wide one reached 5760.
    EXPECT_EQ(view->framebuffer(),
              (std::pair<unsigned, unsigned>{static_cast<unsigned>(killedX) + 1920, std::max(desktop.second, 1080u)}));

    bridge.reset();
    // Ending the bridge takes only its own monitor and mode; the running sender's stay until
    // giveBack.
    EXPECT_FALSE(view->monitor("Tessaly"));
    EXPECT_TRUE(view->monitor("Tessaly 2"));
    EXPECT_EQ(view->prefixedModes(), std::vector<std::string>{runningMode});
}

TEST_F(X11BridgeTest, FramebufferThatCannotGrowRefusesTheDisplay) {
    auto bridge = makeBridge();
    EXPECT_EQ(bridge->createVirtualDisplay(40000, 1000, 60.0, false, "Tessaly"), 0u);
    const auto lines = bridgeLines();
    // The refusal is one single line: the resize failed before any of the lines that follow a
    // successful creation.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Failed to create the virtual monitor: The framebuffer cannot hold a 40000x1000 monitor"),
              std::string::npos)
        << lines[0];
    // The same reason as in the log, but without the log's prefix, for callers that want to show
    // it.
    EXPECT_TRUE(bridge->lastCreationFailure().starts_with("The framebuffer cannot hold a 40000x1000 monitor"))
        << bridge->lastCreationFailure();
    expectNothingOfOursLeft();
}

// Runs last: the output it showed a picture on stays "connected".
TEST_F(X11BridgeTest, ZSwitchedOffScreenWithAnEdidIsNeverTaken) {
    // Takes the EDID away however the test ends, since it would stay on DUMMY1 and make later
    // displays avoid that output.
    struct Cleanup {
        ServerView& view;
        ~Cleanup() { view.removeEdid("DUMMY1"); }
    } cleanup{*view};
    // An EDID alone is not the case meant here: the output must also count as connected, which it
    // does after having been lit once.
    ASSERT_TRUE(view->lightAndTurnOff("DUMMY1"));
    view->setEdid("DUMMY1");
    ASSERT_EQ(view->outputConnection("DUMMY1"), XCB_RANDR_CONNECTION_CONNECTED);

    auto bridge = makeBridge();
    const auto id = bridge->createVirtualDisplay(2560, 1440, 60.0, false, "Tessaly");
    ASSERT_NE(id, 0u);
    // DUMMY1 has no lit CRTC and would come first, yet a connected output with an EDID is passed
    // over as a real screen.
    EXPECT_EQ(view->monitor("Tessaly")->outputs, std::vector<std::string>{"DUMMY2"});
    bridge.reset();

    // Without the EDID the output the dummy driver lit is a free output again.
    view->removeEdid("DUMMY1");
    bridge = makeBridge();
    ASSERT_NE(bridge->createVirtualDisplay(2560, 1440, 60.0, false, "Tessaly"), 0u);
    EXPECT_EQ(view->monitor("Tessaly")->outputs, std::vector<std::string>{"DUMMY1"});
    bridge.reset();
    expectNothingOfOursLeft();
}

// A server of its own, which the test ends under the bridge.
TEST(X11BridgeServerLoss, TheXServerEndingIsATermination) {
    const std::string script = std::string(PRAVEX_SOURCE_DIR) + "/scripts/xserver";
    std::string why;
    const auto display = testing::startPrivateXServer(script, &why);
    if (display.empty()) PRAVEX_SKIP_WITHOUT_XSERVER(why);
    // Declared before the bridge, so that it outlives the bridge, which keeps a pointer to it.
    ManualMainQueue timers;
    auto bridge = makeX11VirtualDisplayBridge(display, {.timerQueue = &timers});
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::string>> ended;
    bridge->setTerminationHandler([&](std::uint32_t id, std::string reason) {
        std::lock_guard lock(mutex);
        ended.emplace_back(id, std::move(reason));
    });
    const auto id = bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly");
    // Stopped before the ID is checked, so that no server keeps running if that check ends the
    // test.
    testing::stopPrivateXServer(script, display);
    ASSERT_NE(id, 0u);

    // The loss is noticed by the same check, half a second on, that finds a monitor deleted by
    // another program.
    timers.advance(500ms);
    std::lock_guard lock(mutex);
    // Exactly one report for the one display, with a reason that tells the loss of the server from
    // a removal.
    EXPECT_EQ(ended, (std::vector<std::pair<std::uint32_t, std::string>>{{id, "the X server connection was lost"}}));
    EXPECT_EQ(bridge->activeDisplayCount(), 0u);
}

TEST(X11BridgeWithoutServer, CreateFailsWithTheReason) {
    log::Capture capture;
    // Making the bridge succeeds without a server; the failure shows only when a display is
    // created.
    auto bridge = makeX11VirtualDisplayBridge(":4999");
    EXPECT_EQ(bridge->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly"), 0u);
    EXPECT_EQ(bridge->lastCreationFailure(), "No X server could be reached at display :4999");
    EXPECT_EQ(capture.lines(log::Stream::err),
              std::vector<std::string>{
                  "[VirtualDisplayBridge] Failed to create the virtual monitor: No X server could be reached at "
                  "display :4999"});

    // Without a display named and without DISPLAY, the line says so.
    const char* saved = std::getenv("DISPLAY");
    // Copied, because the pointer from getenv need not stay valid once the environment is changed.
    const std::string savedDisplay = saved ? saved : "";
    ::unsetenv("DISPLAY");
    // With no display named the bridge depends on DISPLAY, which was just removed.
    auto unnamed = makeX11VirtualDisplayBridge();
    EXPECT_EQ(unnamed->createVirtualDisplay(1920, 1080, 60.0, false, "Tessaly"), 0u);
    EXPECT_EQ(unnamed->lastCreationFailure(), "No X server could be reached (DISPLAY is not set)");
    // Restored only if it was set before: an empty DISPLAY is not the same as none.
    if (saved) ::setenv("DISPLAY", savedDisplay.c_str(), 1);
}

} // namespace
} // namespace pravex

/*
 * Turns X Present completion events into refresh callbacks for a display. makeDisplayLink() has
 * the engine bind the display on its serial queue: that opens the connection if needed, creates a
 * window there, selects its completion events under a new event id and requests the first tick.
 * readEvents() then matches completions to links by that id, requests the next tick and calls
 * onTick. The returned link keeps the same id and hands it to unbind() on destruction. Connection,
 * socket watch and links belong together: closeConnection() drops them as one, and a bind after a
 * failure starts over.
 */
#include "cursor/x11/x11_refresh_platform.hpp"

#include <xcb/present.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <map>
#include <optional>

#include <asio/posix/stream_descriptor.hpp>

#include "base/log.hpp"
#include "base/serial_queue.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"
#include "x11/reply.hpp"

namespace pravex::x11 {

namespace {

// Whether an output of the monitor is driven by a CRTC now.
bool isScannedOut(const Connection& connection, const Monitor& monitor) {
    xcb_connection_t* c = connection.get();
    for (xcb_randr_output_t output : monitor.outputs) {
        auto info =
            waitReply(xcb_randr_get_output_info_reply, c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME));
        // One driven output is enough, and an output whose query fails counts as not driven.
        if (info.reply && info.reply->crtc != XCB_NONE) return true;
    }
    return false;
}

} // namespace

// Everything on the platform's queue: the connection, its event watch and
// the bound links.
class X11RefreshPlatform::Engine : public std::enable_shared_from_this<Engine> {
public:
    explicit Engine(std::string displayName) : queue_(std::string(kQueueLabel)), displayName_(std::move(displayName)) {}

    ~Engine() {
        queue_.sync([this] { closeConnection(); });
    }

    // 0 when no screen shows the display.
    std::uint32_t bind(std::uint32_t displayID, std::function<void()> onTick) {
        // Capturing by reference works because this call waits for the result.
        return queue_.syncResult([&]() -> std::uint32_t { return performBind(displayID, std::move(onTick)); });
    }

    void unbind(std::uint32_t eventID) {
        queue_.sync([this, eventID] { performUnbind(eventID); });
    }

private:
    struct Link {
        xcb_window_t window = XCB_NONE;
        std::function<void()> onTick;
        // Number of the latest request; a completion that carries another number is ignored.
        std::uint32_t serial = 0;
    };

    bool ensureConnection() {
        if (connection_ && !connection_->hasFailed()) return true;
        // The links of a failed connection go with it, since their windows and event ids belonged
        // to that connection.
        closeConnection();
        auto opened = Connection::open(displayName_);
        if (!opened) {
            log::linef("[Sender] Display refresh ticks unavailable: {}", opened.error().description());
            return false;
        }
        if (auto status = requireRandr15(*opened); !status) {
            log::linef("[Sender] Display refresh ticks unavailable: {}", status.error().description());
            return false;
        }
        xcb_connection_t* c = opened->get();
        if (!opened->hasExtension(xcb_present_id)) {
            log::linef("[Sender] Display refresh ticks unavailable: {} has no Present extension", opened->shownName());
            return false;
        }
        auto version = waitReply(xcb_present_query_version_reply, c, xcb_present_query_version(c, 1, 2));
        if (!version.reply) {
            log::linef("[Sender] Display refresh ticks unavailable: {} did not answer the Present version query",
                       opened->shownName());
            return false;
        }
        // The server assigns the opcode at run time, and readEvents() needs it to tell Present's
        // generic events from those of other extensions. connection_ is set only after the checks
        // above, so a failed attempt leaves it empty and the next bind tries again.
        presentOpcode_ = xcb_get_extension_data(c, &xcb_present_id)->major_opcode;
        connection_ = std::make_unique<Connection>(std::move(*opened));
        socket_.emplace(queue_.context(), xcb_get_file_descriptor(connection_->get()));
        watch();
        return true;
    }

    void closeConnection() {
        links_.clear();
        if (socket_) {
            std::error_code ignored;
            // Cancelling ends the pending wait with an error, on which its handler returns. The
            // socket must let go of the descriptor before the connection closes it.
            socket_->cancel(ignored);
            // The descriptor is the connection's: the connection closes it.
            (void)socket_->release();
            socket_.reset();
        }
        // A wait that has already succeeded is not undone by cancel(); the new number makes its
        // handler return instead of starting a second watch.
        ++watchGeneration_;
        connection_.reset();
    }

    void watch() {
        // Drains first, because an event already in xcb's own queue would not make the socket
        // readable.
        readEvents();
        if (!socket_) return;
        // Held weakly, so that a pending wait does not keep the engine alive.
        std::weak_ptr<Engine> weak = weak_from_this();
        socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                            [weak, generation = watchGeneration_](std::error_code ec) {
                                auto self = weak.lock();
                                if (ec || !self || generation != self->watchGeneration_) return;
                                self->watch();
                            });
    }

    void readEvents() {
        if (!connection_) return;
        while (Event event{xcb_poll_for_event(connection_->get())}) {
            // The top bit only marks events sent by another client, so it is masked off before
            // comparing.
            if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
            const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
            if (generic->extension != presentOpcode_ || generic->event_type != XCB_PRESENT_COMPLETE_NOTIFY) continue;
            const auto* complete = reinterpret_cast<const xcb_present_complete_notify_event_t*>(event.get());
            if (complete->kind != XCB_PRESENT_COMPLETE_KIND_NOTIFY_MSC) continue;
            auto found = links_.find(complete->event);
            // The link may have been unbound while its completion was on the way.
            if (found == links_.end() || complete->serial != found->second.serial) continue;
            // One tick per request: ask for the next refresh before calling out.
            requestTick(found->second, complete->msc + 1);
            if (found->second.onTick) found->second.onTick();
        }
        if (connection_->hasFailed() && !reportedLoss_) {
            reportedLoss_ = true;
            log::linef("[Sender] Display refresh ticks stopped: {}", connection_->lostError().description());
        }
    }

    void requestTick(Link& link, std::optional<std::uint64_t> targetMsc) {
        // A new serial makes earlier requests stale. Example: when serial 3 completes at count
        // 500, serial 4 goes out with target 501.
        ++link.serial;
        xcb_connection_t* c = connection_->get();
        // Without a target yet, the next refresh whatever its number.
        if (targetMsc) {
            xcb_present_notify_msc(c, link.window, link.serial, *targetMsc, 0, 0);
        } else {
            // Target 0 has passed, so divisor 1 and remainder 0 decide: any count divided by 1
            // leaves 0, and the next refresh matches.
            xcb_present_notify_msc(c, link.window, link.serial, 0, 1, 0);
        }
        // xcb buffers requests; without the flush this one could sit unsent while the queue waits
        // for its answer.
        xcb_flush(c);
    }

    std::uint32_t performBind(std::uint32_t displayID, std::function<void()> onTick) {
        if (displayID == 0 || !ensureConnection()) return 0;
        const Connection& connection = *connection_;
        auto monitors = listMonitors(connection, MonitorSelection::all);
        if (!monitors) return 0;
        const Monitor* monitor = findMonitor(*monitors, displayID);
        if (!monitor || monitor->rect.isEmpty() || !isScannedOut(connection, *monitor)) return 0;

        xcb_connection_t* c = connection.get();
        const xcb_window_t window = xcb_generate_id(c);
        const std::uint32_t overrideRedirect = 1;
        // An input-only window must have depth 0 and border width 0, or the server rejects it. Its
        // corner is the monitor's: a monitor at x 1920 gets its window at x 1920.
        if (check(c, xcb_create_window_checked(
                         c, 0, window, connection.root(), static_cast<std::int16_t>(monitor->rect.x),
                         static_cast<std::int16_t>(monitor->rect.y), 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                         XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect))) {
            return 0;
        }
        const xcb_present_event_t eventID = xcb_generate_id(c);
        if (check(c, xcb_present_select_input_checked(c, eventID, window, XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY))) {
            // No link records the window yet, so nothing else would destroy it.
            xcb_destroy_window(c, window);
            xcb_flush(c);
            return 0;
        }
        // Stored before events are read below, since readEvents() looks completions up by this id.
        Link& link = links_[eventID];
        link.window = window;
        link.onTick = std::move(onTick);
        requestTick(link, std::nullopt);
        // Replies waited for above may have read events off the socket.
        readEvents();
        // readEvents() may already have called onTick, before the caller holds this id.
        return eventID;
    }

    void performUnbind(std::uint32_t eventID) {
        auto found = links_.find(eventID);
        // An unknown id is normal: closeConnection() may have dropped the link earlier.
        if (found == links_.end()) return;
        const xcb_window_t window = found->second.window;
        links_.erase(found);
        if (!connection_ || connection_->hasFailed()) return;
        xcb_connection_t* c = connection_->get();
        // Destroying the window ends its event selection and pending requests.
        xcb_destroy_window(c, window);
        xcb_flush(c);
    }

    // Declared before socket_, which uses its context, and so destroyed after it.
    SerialQueue queue_;
    std::string displayName_;
    std::unique_ptr<Connection> connection_;
    std::optional<asio::posix::stream_descriptor> socket_;
    std::uint64_t watchGeneration_ = 0;
    std::uint8_t presentOpcode_ = 0;
    std::map<xcb_present_event_t, Link> links_;
    bool reportedLoss_ = false;
};

namespace {

class X11DisplayLink final : public CursorDisplayLink {
public:
    X11DisplayLink(std::shared_ptr<X11RefreshPlatform::Engine> engine, std::uint32_t eventID)
        : engine_(std::move(engine)), eventID_(eventID) {}
    // Waits for the queue, so the link is out of the map when the destructor returns.
    ~X11DisplayLink() override { engine_->unbind(eventID_); }

private:
    std::shared_ptr<X11RefreshPlatform::Engine> engine_;
    std::uint32_t eventID_;
};

} // namespace

X11RefreshPlatform::X11RefreshPlatform(std::string displayName)
    : engine_(std::make_shared<Engine>(std::move(displayName))) {}

X11RefreshPlatform::~X11RefreshPlatform() = default;

std::unique_ptr<CursorDisplayLink> X11RefreshPlatform::makeDisplayLink(std::uint32_t displayID,
                                                                       std::function<void()> onTick) {
    const std::uint32_t eventID = engine_->bind(displayID, std::move(onTick));
    if (eventID == 0) return nullptr;
    return std::make_unique<X11DisplayLink>(engine_, eventID);
}

} // namespace pravex::x11

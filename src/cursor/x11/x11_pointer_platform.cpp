/*
 * Answers pointer and display queries on the caller's thread and watches raw input on a queue of
 * its own. The monitor is started, replaced and destroyed through inputQueue_.sync(), so its
 * members need no lock. While it runs, it empties the event queue, calls onInput at most once per
 * batch and waits for the socket again. Queries share a connection that queryConnection() opens on
 * demand and replaces after a failure; when a query fails, the caller gets a default value instead
 * of an error.
 */
#include "cursor/x11/x11_pointer_platform.hpp"

#include <xcb/xinput.h>
#include <xcb/xcb.h>

#include <asio/posix/stream_descriptor.hpp>

#include "base/log.hpp"
#include "x11/connection.hpp"
#include "x11/input.hpp"
#include "x11/randr.hpp"
#include "x11/reply.hpp"

namespace pravex::x11 {

namespace {

constexpr std::uint16_t kLeftMask = XCB_BUTTON_MASK_1;   // 0x100
constexpr std::uint16_t kMiddleMask = XCB_BUTTON_MASK_2; // 0x200
constexpr std::uint16_t kRightMask = XCB_BUTTON_MASK_3;  // 0x400

} // namespace

// Modifier and wheel bits in the mask are dropped: 0x501, Shift with the left and right buttons,
// gives left and right only.
std::uint32_t X11PointerPlatform::buttonsFromMask(std::uint16_t mask) {
    std::uint32_t buttons = 0;
    if (mask & kLeftMask) buttons |= CursorButtons::left;
    if (mask & kRightMask) buttons |= CursorButtons::right;
    if (mask & kMiddleMask) buttons |= CursorButtons::centre;
    return buttons;
}

// A motion mask of 0x1 or 0x2 wakes and 0x8, a scroll axis for instance, does not; an event
// without mask words is turned down before the mask is read. Buttons 1 and 8 wake, 0 and 5 do not.
bool X11PointerPlatform::wakesSampler(std::uint16_t rawEventType, std::uint32_t detail,
                                      const std::uint32_t* valuatorMask, std::size_t valuatorMaskWords) {
    switch (rawEventType) {
    case XCB_INPUT_RAW_MOTION:
        return valuatorMaskWords > 0 && valuatorMask != nullptr && (valuatorMask[0] & 0x3u) != 0;
    case XCB_INPUT_RAW_BUTTON_PRESS:
    case XCB_INPUT_RAW_BUTTON_RELEASE:
        return detail != 0 && (detail < 4 || detail > 7);
    default:
        return false;
    }
}

// ----------------------------------------------------------------- input

// The event connection, watched on the input queue. Created, used and
// destroyed there.
class X11PointerPlatform::InputMonitor {
public:
    InputMonitor(SerialQueue& queue, Connection connection, std::uint8_t opcode, std::function<void()> onInput)
        : connection_(std::move(connection)), opcode_(opcode), onInput_(std::move(onInput)),
          socket_(queue.context(), xcb_get_file_descriptor(connection_.get())) {}

    ~InputMonitor() {
        // The descriptor is the connection's: the connection closes it.
        std::error_code ignored;
        socket_.cancel(ignored);
        (void)socket_.release();
    }

    // Reads before it waits: events that xcb took off the socket earlier, such as during the
    // selection of events, sit in its memory and would not make the socket readable. Each wait
    // fires once, so its handler calls watch() again.
    void watch() {
        readEvents();
        socket_.async_wait(asio::posix::stream_descriptor::wait_read, [this, alive = alive_](std::error_code ec) {
            // A wait that succeeded just before the monitor was destroyed arrives without an
            // error, so the error code is not enough. The flag is shared and outlives the monitor;
            // it must be checked before this is touched.
            if (ec || !*alive) return;
            watch();
        });
    }

    // Must be called on the input queue before the monitor is destroyed; the flag is a plain bool.
    void retire() { *alive_ = false; }

private:
    void readEvents() {
        bool wake = false;
        while (Event event{xcb_poll_for_event(connection_.get())}) {
            if (rawEventType(*event, opcode_) == 0) continue;
            // Raw motion, press and release events share one layout in xcb, so one cast serves all
            // three.
            const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event.get());
            const std::uint32_t* mask = xcb_input_raw_button_press_valuator_mask(raw);
            // The loop goes on after the first match, because events left in xcb's queue would
            // wait there until the socket next became readable.
            if (wakesSampler(raw->event_type, raw->detail, mask, raw->valuators_len)) wake = true;
        }
        // One wake-up for the whole batch: the sampler reads the newest
        // position anyway.
        if (wake && onInput_) onInput_();
        if (connection_.hasFailed() && !reportedLoss_) {
            reportedLoss_ = true;
            log::linef("[Sender] Pointer input events stopped: {}", connection_.lostError().description());
        }
    }

    // Must stay declared before socket_, whose initializer takes the descriptor from this member
    // after the parameter has been moved from.
    Connection connection_;
    std::uint8_t opcode_;
    std::function<void()> onInput_;
    asio::posix::stream_descriptor socket_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool reportedLoss_ = false;
};

X11PointerPlatform::X11PointerPlatform(std::string displayName)
    : inputQueue_(std::string(kInputQueueLabel)), displayName_(std::move(displayName)) {}

X11PointerPlatform::~X11PointerPlatform() {
    // Leaving the monitor to the member destructors would destroy it on the caller's thread, while
    // a handler might be running on the queue.
    inputQueue_.sync([this] {
        if (inputMonitor_) inputMonitor_->retire();
        inputMonitor_.reset();
    });
}

void X11PointerPlatform::startInputMonitor(std::function<void()> onInput) {
    inputQueue_.sync([this, onInput = std::move(onInput)]() mutable {
        // The old monitor goes first, so a start that fails leaves none running, and the log is
        // the only sign of it.
        if (inputMonitor_) inputMonitor_->retire();
        inputMonitor_.reset();
        auto opened = Connection::open(displayName_);
        if (!opened) {
            log::linef("[Sender] Pointer input events unavailable: {}", opened.error().description());
            return;
        }
        Connection connection = std::move(*opened);
        auto selected = selectRawPointerEvents(connection, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION |
                                                               XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                                                               XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE);
        if (!selected) {
            log::linef("[Sender] Pointer input events unavailable: {}", selected.error().description());
            return;
        }
        const std::uint8_t opcode = *selected;
        inputMonitor_ = std::make_unique<InputMonitor>(inputQueue_, std::move(connection), opcode, std::move(onInput));
        inputMonitor_->watch();
    });
}

void X11PointerPlatform::stopInputMonitor() {
    inputQueue_.sync([this] {
        if (inputMonitor_) inputMonitor_->retire();
        inputMonitor_.reset();
    });
}

// ----------------------------------------------------------------- queries

std::shared_ptr<Connection> X11PointerPlatform::queryConnection() {
    // The lock covers only the choice of connection. The caller's shared pointer keeps its
    // connection alive even if another thread finds it failed and replaces it during the query.
    std::lock_guard lock(mutex_);
    if (queryConnection_ && !queryConnection_->hasFailed()) return queryConnection_;
    queryConnection_.reset();
    auto opened = Connection::open(displayName_);
    if (!opened) {
        if (!reportedQueryFailure_) {
            reportedQueryFailure_ = true;
            log::linef("[Sender] Pointer position unavailable: {}", opened.error().description());
        }
        return nullptr;
    }
    // Checked for both kinds of query, so without RandR 1.5 readPointer() gives no position
    // either.
    if (auto status = requireRandr15(*opened); !status) {
        if (!reportedQueryFailure_) {
            reportedQueryFailure_ = true;
            log::linef("[Sender] Pointer position unavailable: {}", status.error().description());
        }
        return nullptr;
    }
    reportedQueryFailure_ = false;
    queryConnection_ = std::make_shared<Connection>(std::move(*opened));
    return queryConnection_;
}

CursorRect X11PointerPlatform::displayBounds(std::uint32_t displayID) {
    auto connection = queryConnection();
    // Zero is the null atom in X11 and so names no monitor.
    if (!connection || displayID == 0) return {};
    auto monitors = listMonitors(*connection, MonitorSelection::all);
    if (!monitors) return {};
    const Monitor* monitor = findMonitor(*monitors, displayID);
    if (!monitor) return {};
    return CursorRect{static_cast<double>(monitor->rect.x), static_cast<double>(monitor->rect.y),
                      static_cast<double>(monitor->rect.width), static_cast<double>(monitor->rect.height)};
}

PointerReading X11PointerPlatform::readPointer() {
    auto connection = queryConnection();
    if (!connection) return {};
    xcb_connection_t* c = connection->get();
    // Waits for a round trip to the server, so the position and buttons come from the same moment.
    auto answer = waitReply(xcb_query_pointer_reply, c, xcb_query_pointer(c, connection->root()));
    if (!answer.reply) return {};
    return PointerReading{static_cast<double>(answer.reply->root_x), static_cast<double>(answer.reply->root_y),
                          buttonsFromMask(answer.reply->mask)};
}

} // namespace pravex::x11

#pragma once
// The pointer on X11: where it is and which buttons are down
// (xcb_query_pointer on the root window, in root-window pixels), the
// display's rectangle (its RandR monitor, found by the name atom that is its
// ID), and wake-ups from XInput 2.2 raw motion and button events.
//
// Two connections: one for the sampler's queries, one for the input events,
// read on a serial queue of the platform's own. A reply waited for on a
// connection reads whatever events came before it off the socket, where the
// event reader, waiting for the socket to become readable, would not see them
// until the next event: so the event connection is read by its own thread
// only.
//
// Raw events reach a client even while another client holds a grab, but only
// when it announced XInput 2.2 or later; they are selected for all master
// devices on the root window. Wheel buttons (4 to 7) and motion that moves
// neither x nor y (smooth scrolling) wake nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/serial_queue.hpp"
#include "cursor/cursor_pointer_platform.hpp"

namespace pravex::x11 {

class Connection;

class X11PointerPlatform final : public CursorPointerPlatform {
public:
    static constexpr std::string_view kInputQueueLabel = "tessaly.sender.cursorInput";

    // displayName as for Connection::open; empty means $DISPLAY.
    explicit X11PointerPlatform(std::string displayName);
    ~X11PointerPlatform() override;

    CursorRect displayBounds(std::uint32_t displayID) override;
    PointerReading readPointer() override;
    void startInputMonitor(std::function<void()> onInput) override;
    void stopInputMonitor() override;

    // The X11 button mask of xcb_query_pointer as sampler buttons.
    static std::uint32_t buttonsFromMask(std::uint16_t mask);
    // Whether a raw XInput event wakes the sampler: motion that moves x or
    // y (valuator 0 or 1 in its mask), a press or release of a button that
    // is not a wheel.
    static bool wakesSampler(std::uint16_t rawEventType, std::uint32_t detail, const std::uint32_t* valuatorMask,
                             std::size_t valuatorMaskWords);

private:
    class InputMonitor;
    std::shared_ptr<Connection> queryConnection();

    // Declared first so that it is destroyed last: the monitor's socket
    // watch belongs to its thread.
    SerialQueue inputQueue_;
    std::string displayName_;
    std::mutex mutex_;
    std::shared_ptr<Connection> queryConnection_;
    bool reportedQueryFailure_ = false;
    // Touched on inputQueue_ only.
    std::unique_ptr<InputMonitor> inputMonitor_;
};

} // namespace pravex::x11

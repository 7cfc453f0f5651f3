#pragma once
// Which cursor is on screen, from the two places the X server tells it: the
// serial in a GetCursorImage reply and the serials of XFixes cursor
// notifications. They arrive on different paths (a reply is waited for,
// notifications are polled), so arrival order says nothing; the request
// sequence does. A reply shows the cursor as it was when its request was
// processed; a notification carries the sequence of the last request the
// server had processed for us when the cursor changed, so one with the
// reply's sequence or later is newer than that reply.
//
// Sequences are xcb's full 32-bit numbers and are compared across their wrap.
// Plain value type; used by the one thread that owns the connection.

#include <cstdint>
#include <optional>

namespace pravex::x11 {

class CursorSerialOrder {
public:
    // The reply to the GetCursorImage request with this sequence.
    void noteReply(std::uint64_t serial, std::uint32_t requestSequence) {
        keepIfNewer(serial, Stamp{requestSequence, false});
    }
    // A cursor notification with the sequence xcb gave the event.
    void noteNotification(std::uint64_t serial, std::uint32_t eventSequence) {
        keepIfNewer(serial, Stamp{eventSequence, true});
    }
    // The newest serial seen; none until the first.
    std::optional<std::uint64_t> serial() const { return serial_; }
    void reset() {
        serial_.reset();
        stamp_.reset();
    }

private:
    struct Stamp {
        std::uint32_t sequence = 0;
        bool afterRequest = false; // a notification comes after the request of its sequence
    };

    // Notifications of one sequence keep their arrival order: the later one wins.
    static bool notOlder(const Stamp& candidate, const Stamp& kept) {
        const auto ahead = static_cast<std::int32_t>(candidate.sequence - kept.sequence);
        if (ahead != 0) return ahead > 0;
        return candidate.afterRequest || !kept.afterRequest;
    }

    void keepIfNewer(std::uint64_t serial, Stamp stamp) {
        if (stamp_ && !notOlder(stamp, *stamp_)) return;
        serial_ = serial;
        stamp_ = stamp;
    }

    std::optional<std::uint64_t> serial_;
    std::optional<Stamp> stamp_;
};

} // namespace pravex::x11

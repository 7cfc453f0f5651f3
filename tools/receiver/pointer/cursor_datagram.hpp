#pragma once
// The pointer datagrams a sender sends beside its stream: the 21-byte binary
// "QVCM" motion datagram and the JSON cursorState envelope datagram. The
// parser checks everything the datagram claims (size, magic, ownership
// intent, finite coordinates inside [0, 1], envelope version and type) so
// that what comes off the network is never applied unchecked. The pointer
// state and the datagram counters live in ReceiverCursorStats, on the
// receiver's io thread.
//
// Buttons are not part of either layout; the receiver knows the pointer's
// position, visibility and ownership intent only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex::receiver {

enum class CursorDatagramKind { binary, envelope };

struct CursorDatagram {
    CursorDatagramKind kind = CursorDatagramKind::binary;
    // Never carries an appearance: pictures travel on the stream.
    CursorStatePayload state;
};

// Largest payload of one UDP datagram over IPv4.
inline constexpr std::size_t kMaxCursorDatagramBytes = 65'507;

// One datagram, whole. The error's domain is "CursorDatagram"; its
// description says what was wrong.
Result<CursorDatagram> parseCursorDatagram(std::span<const std::uint8_t> datagram);

// True when both coordinates are finite and inside [0, 1].
bool hasValidCursorPosition(const CursorStatePayload& state);

// Datagrams (and stream states) per second over windows of at least one
// second, restarted when they complete, plus the mean over the whole run.
class ArrivalRate {
public:
    void note(std::uint64_t arrivalNanoseconds);
    // The rate of the last completed window; none before one completed.
    std::optional<double> lastWindowPerSecond() const { return lastWindowPerSecond_; }
    // Arrivals after the first over the time from the first to the last.
    std::optional<double> meanPerSecond() const;

private:
    std::uint64_t count_ = 0;
    std::uint64_t firstNanoseconds_ = 0;
    std::uint64_t lastNanoseconds_ = 0;
    std::uint64_t windowStartNanoseconds_ = 0;
    std::uint64_t windowCount_ = 0;
    std::optional<double> lastWindowPerSecond_;
};

struct ReceiverPointerState {
    double normalizedX = 0;
    double normalizedY = 0;
    bool isVisible = false;
    CursorOwnershipIntent ownershipIntent = CursorOwnershipIntent::remote;
    // The sender's clock.
    std::uint64_t timestampNanoseconds = 0;
    // This machine's monotonic clock.
    std::uint64_t arrivalNanoseconds = 0;
    // "datagram" or "stream".
    std::string source;
};

// What the receiver knows of the pointer and of the datagrams that told it.
struct ReceiverCursorStats {
    std::uint64_t binaryDatagrams = 0;
    std::uint64_t envelopeDatagrams = 0;
    std::uint64_t malformedDatagrams = 0;
    // From a host other than the connected sender's, or while no sender is
    // connected; neither parsed nor applied.
    std::uint64_t foreignDatagrams = 0;
    ArrivalRate datagramRate;
    // The state last applied, by datagram or on the stream.
    std::optional<ReceiverPointerState> pointer;
    // States older, by the sender's clock, than one already applied; they
    // did not move the pointer.
    std::uint64_t staleStates = 0;

    // Called with every state applied (to draw the pointer).
    std::function<void(const ReceiverPointerState&)> onPointer;

    std::uint64_t datagrams() const { return binaryDatagrams + envelopeDatagrams; }
    // Both paths apply states in the order of the sender's timestamps, not
    // of arrival: a stream state with a picture carries the position the
    // picture was taken at, which may be older than datagrams that came
    // first. A state older than the newest applied is counted as stale and
    // changes nothing (states of equal time apply in arrival order).
    void applyDatagram(const CursorDatagram& datagram, std::uint64_t arrivalNanoseconds);
    // A cursorState from the stream (sent there while the datagram link is
    // not ready, or carrying a picture); ignored when its position is not
    // valid.
    void applyStreamState(const CursorStatePayload& state, std::uint64_t arrivalNanoseconds);
    // A sender said hello: its clock is not the previous sender's, so the
    // next state applies whatever its time.
    void beginSender();

private:
    // Whether a state of this time may replace the one applied.
    bool isCurrent(std::uint64_t timestampNanoseconds);
    void apply(const CursorStatePayload& state, std::uint64_t arrivalNanoseconds, std::string source);

    // The sender's time of the newest state applied since the last hello.
    std::optional<std::uint64_t> newestTimestampNanoseconds_;
};

} // namespace pravex::receiver

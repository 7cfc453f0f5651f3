#pragma once
// The stream transport's outbound queue: at most eight records, with a
// per-kind eviction rule under which cursor updates and non-key video go
// first, and the rule that after a lost video frame only a key frame is
// taken. It counts nothing and reports nothing itself: enqueue() says what
// was lost and the transport keeps the counters. Touched only on the
// transport's queue; not thread-safe.

#include <cstddef>
#include <deque>
#include <optional>

#include "base/bytes.hpp"

namespace pravex {

enum class OutboundFrameKind { control, cursor, video };

struct OutboundFrame {
    Bytes data; // the complete stream record, length prefix included
    OutboundFrameKind kind = OutboundFrameKind::control;
    bool isKeyFrame = false;                 // video only
    std::uint64_t handedOverNanoseconds = 0; // video only: when sendVideoFrame took it
    bool carriesCursorPicture = false;       // cursor only: the state has the pointer's picture attached
};

class OutboundFrameQueue {
public:
    static constexpr std::size_t kCapacity = 8;

    struct EnqueueOutcome {
        bool appended = false;
        // Video frames lost by this call: the arriving one refused, or a
        // queued one evicted. Each one counts as a dropped frame.
        int videoFramesLost = 0;
        // The arriving cursor record found no room.
        bool cursorRefused = false;
        // Cursor records with a picture that will not be sent: refused,
        // evicted, or replaced by a newer state without one.
        int cursorPicturesLost = 0;
    };

    EnqueueOutcome enqueue(OutboundFrame frame);
    // The oldest control record, else the oldest cursor record, else the oldest video record.
    std::optional<OutboundFrame> takeNext();
    // Empties the queue and forgets a pending key-frame wait. Returns the
    // number of cursor records with a picture that were thrown away.
    int clear();
    // Throws the queued video frames away and, when there were any, takes
    // only a key frame next (the decoder cannot use the frames after them
    // without them). Returns how many went. Not counted as losses: the
    // caller asked, because a key frame with a newer picture follows.
    int discardVideo();

    bool awaitingKeyFrameAfterDrop() const { return awaitingKeyFrameAfterDrop_; }
    bool empty() const { return frames_.empty(); }
    std::size_t size() const { return frames_.size(); }
    std::size_t count(OutboundFrameKind kind) const;
    // Oldest first.
    const std::deque<OutboundFrame>& frames() const { return frames_; }

private:
    bool makeRoom(OutboundFrameKind arriving, EnqueueOutcome& outcome);
    template <class Predicate> bool evictOldest(Predicate predicate, EnqueueOutcome& outcome);

    std::deque<OutboundFrame> frames_;
    bool awaitingKeyFrameAfterDrop_ = false;
};

} // namespace pravex

/*
 * Keeps records of three kinds in one deque in arrival order and decides which ones give way when
 * it is full. enqueue() applies the rule for the arriving kind and asks makeRoom() for a place,
 * which tries evictOldest() kind by kind; takeNext() then picks by kind first and by age second.
 * The methods share awaitingKeyFrameAfterDrop_: losing or discarding queued video sets it, and
 * while it is set enqueue() refuses video that is not a key frame.
 */
#include "transport/outbound_frame_queue.hpp"

#include <algorithm>

namespace pravex {

namespace {
bool isCursor(const OutboundFrame& f) { return f.kind == OutboundFrameKind::cursor; }
bool isVideo(const OutboundFrame& f) { return f.kind == OutboundFrameKind::video; }
bool isNonKeyVideo(const OutboundFrame& f) { return isVideo(f) && !f.isKeyFrame; }
bool isControl(const OutboundFrame& f) { return f.kind == OutboundFrameKind::control; }
bool isCursorPicture(const OutboundFrame& f) { return isCursor(f) && f.carriesCursorPicture; }
} // namespace

OutboundFrameQueue::EnqueueOutcome OutboundFrameQueue::enqueue(OutboundFrame frame) {
    EnqueueOutcome outcome;
    switch (frame.kind) {
    case OutboundFrameKind::cursor:
        // Only the newest pointer state matters: it replaces every queued one.
        if (std::any_of(frames_.begin(), frames_.end(), isCursor)) {
            // A newer picture makes the replaced one moot; a bare state does not carry it on.
            if (!frame.carriesCursorPicture)
                outcome.cursorPicturesLost +=
                    static_cast<int>(std::count_if(frames_.begin(), frames_.end(), isCursorPicture));
            // Erasing at least one record leaves a free place, so this path needs no makeRoom().
            // It also keeps the queue to a single cursor record, which moves to the back.
            frames_.erase(std::remove_if(frames_.begin(), frames_.end(), isCursor), frames_.end());
            frames_.push_back(std::move(frame));
            outcome.appended = true;
            return outcome;
        }
        // No cursor record is queued at this point, so there is nothing a cursor may evict: it is
        // refused whenever the queue is full.
        if (!makeRoom(frame.kind, outcome)) {
            outcome.cursorRefused = true;
            if (frame.carriesCursorPicture) ++outcome.cursorPicturesLost;
            return outcome;
        }
        break;
    case OutboundFrameKind::video:
        if (awaitingKeyFrameAfterDrop_ && !frame.isKeyFrame) {
            // The decoder cannot use it without the frame that was lost.
            ++outcome.videoFramesLost;
            return outcome;
        }
        if (frame.isKeyFrame) awaitingKeyFrameAfterDrop_ = false;
        // Fails only when all eight records are control, since video may evict both other kinds,
        // cursor and video.
        if (!makeRoom(frame.kind, outcome)) {
            ++outcome.videoFramesLost;
            awaitingKeyFrameAfterDrop_ = true;
            return outcome;
        }
        break;
    case OutboundFrameKind::control:
        // Control finds room even in a queue full of control, because its last resort is the
        // oldest of its own kind.
        if (!makeRoom(frame.kind, outcome)) return outcome;
        break;
    }
    frames_.push_back(std::move(frame));
    outcome.appended = true;
    return outcome;
}

// Records are added one at a time, so a full queue needs one eviction, from eight to seven. The
// outcome collects what that eviction lost.
bool OutboundFrameQueue::makeRoom(OutboundFrameKind arriving, EnqueueOutcome& outcome) {
    while (frames_.size() >= kCapacity) {
        bool evicted = false;
        switch (arriving) {
        case OutboundFrameKind::control:
            // The first successful eviction ends the chain. With one cursor, five video and two
            // control records queued, an arriving control record evicts the cursor; the next one
            // evicts the oldest non-key video frame, if there is one.
            evicted = evictOldest(isCursor, outcome) || evictOldest(isNonKeyVideo, outcome) ||
                      evictOldest(isVideo, outcome) || evictOldest(isControl, outcome);
            break;
        case OutboundFrameKind::cursor:
            evicted = evictOldest(isCursor, outcome);
            break;
        case OutboundFrameKind::video:
            evicted =
                evictOldest(isCursor, outcome) || evictOldest(isNonKeyVideo, outcome) || evictOldest(isVideo, outcome);
            break;
        }
        if (!evicted) return false;
    }
    return true;
}

template <class Predicate> bool OutboundFrameQueue::evictOldest(Predicate predicate, EnqueueOutcome& outcome) {
    auto victim = std::find_if(frames_.begin(), frames_.end(), predicate);
    if (victim == frames_.end()) return false;
    // Losses are noted before erase(), which invalidates the iterator. A lost key frame and a lost
    // non-key frame both start the wait.
    if (isVideo(*victim)) {
        ++outcome.videoFramesLost;
        awaitingKeyFrameAfterDrop_ = true;
    }
    if (isCursorPicture(*victim)) ++outcome.cursorPicturesLost;
    frames_.erase(victim);
    return true;
}

std::optional<OutboundFrame> OutboundFrameQueue::takeNext() {
    // Within a kind the search starts at the front, so video keeps its arrival order. A queue of
    // video, cursor, control is emptied as control, cursor, video.
    for (auto predicate : {isControl, isCursor, isVideo}) {
        auto next = std::find_if(frames_.begin(), frames_.end(), predicate);
        if (next == frames_.end()) continue;
        OutboundFrame frame = std::move(*next);
        frames_.erase(next);
        return frame;
    }
    return std::nullopt;
}

int OutboundFrameQueue::clear() {
    const auto pictures = std::count_if(frames_.begin(), frames_.end(), isCursorPicture);
    frames_.clear();
    awaitingKeyFrameAfterDrop_ = false;
    return static_cast<int>(pictures);
}

int OutboundFrameQueue::discardVideo() {
    // Counted before remove_if(), which moves records around and leaves the tail unspecified.
    const auto video = std::count_if(frames_.begin(), frames_.end(), isVideo);
    frames_.erase(std::remove_if(frames_.begin(), frames_.end(), isVideo), frames_.end());
    // With no video queued the flag stays as it was, so a running sequence of non-key frames is
    // not interrupted.
    if (video > 0) awaitingKeyFrameAfterDrop_ = true;
    return static_cast<int>(video);
}

std::size_t OutboundFrameQueue::count(OutboundFrameKind kind) const {
    return static_cast<std::size_t>(
        std::count_if(frames_.begin(), frames_.end(), [kind](const OutboundFrame& f) { return f.kind == kind; }));
}

} // namespace pravex

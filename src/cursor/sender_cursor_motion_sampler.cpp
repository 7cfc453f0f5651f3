/*
 * Runs a pipeline from request to packet on one queue: a poll request becomes one delayed poll,
 * the poll builds a state from the display's rectangle and the pointer, and the state goes out if
 * it differs enough from the last one sent. Ownership rests on a memory shared between polls: the
 * last position on the display, its time, the edge the pointer left through and the last state
 * sent. Leaving near an edge gives a short local handoff; coming back returns the pointer to the
 * receiver once it is a little way inside. Start and stop wipe that memory and void scheduled
 * polls.
 */
#include "cursor/sender_cursor_motion_sampler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/serial_queue.hpp"

namespace pravex {

namespace {

double clamp01(double v) { return std::min(std::max(v, 0.0), 1.0); }

// Takes a normalized position; the limits are inclusive, so x = 0.05 counts and (0.5, 0.5) does
// not. cursorHandoffEdgeNear() tests the same limits, so a point accepted here has an edge there.
bool inEdgeBand(SenderCursorMotionSampler::Point p) {
    constexpr double band = SenderCursorMotionSampler::kEdgeBand;
    return p.x <= band || p.x >= 1.0 - band || p.y <= band || p.y >= 1.0 - band;
}

} // namespace

std::string_view toString(SenderCursorMotionSampler::CursorHandoffEdge edge) {
    switch (edge) {
    case SenderCursorMotionSampler::CursorHandoffEdge::left:
        return "left";
    case SenderCursorMotionSampler::CursorHandoffEdge::right:
        return "right";
    case SenderCursorMotionSampler::CursorHandoffEdge::top:
        return "top";
    case SenderCursorMotionSampler::CursorHandoffEdge::bottom:
        return "bottom";
    }
    // Reached only for a value outside the enumeration, which gives an empty view.
    return {};
}

std::shared_ptr<SenderCursorMotionSampler> SenderCursorMotionSampler::create(
    std::shared_ptr<TransportServiceInterface> transportService,
    std::shared_ptr<CursorDatagramTransportServiceInterface> cursorDatagramTransportService,
    std::shared_ptr<CursorPointerPlatform> pointerPlatform) {
    return create(std::move(transportService), std::move(cursorDatagramTransportService), std::move(pointerPlatform),
                  std::make_shared<SerialQueue>(std::string(kQueueLabel)));
}

std::shared_ptr<SenderCursorMotionSampler> SenderCursorMotionSampler::create(
    std::shared_ptr<TransportServiceInterface> transportService,
    std::shared_ptr<CursorDatagramTransportServiceInterface> cursorDatagramTransportService,
    std::shared_ptr<CursorPointerPlatform> pointerPlatform, std::shared_ptr<TaskQueue> queue) {
    return std::make_shared<SenderCursorMotionSampler>(Key{}, std::move(transportService),
                                                       std::move(cursorDatagramTransportService),
                                                       std::move(pointerPlatform), std::move(queue));
}

SenderCursorMotionSampler::SenderCursorMotionSampler(
    Key, std::shared_ptr<TransportServiceInterface> transportService,
    std::shared_ptr<CursorDatagramTransportServiceInterface> cursorDatagramTransportService,
    std::shared_ptr<CursorPointerPlatform> pointerPlatform, std::shared_ptr<TaskQueue> queue)
    : queue_(std::move(queue)), transportService_(std::move(transportService)),
      cursorDatagramTransportService_(std::move(cursorDatagramTransportService)),
      pointerPlatform_(std::move(pointerPlatform)) {}

// The queued work holds the sampler weakly and locks it just for the call, so work left on the
// queue does nothing once the sampler is gone. weak_from_this() needs a shared_ptr owner: without
// one the lock fails and no work would run.
template <class Work> void SenderCursorMotionSampler::schedule(Work work) {
    std::weak_ptr<SenderCursorMotionSampler> weak = weak_from_this();
    queue_->async([weak, work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

// ----------------------------------------------------------------- operations

void SenderCursorMotionSampler::start(std::uint32_t displayID, std::int64_t framesPerSecond,
                                      bool preferDatagramTransport) {
    schedule([=](SenderCursorMotionSampler& self) {
        self.performStart(displayID, framesPerSecond, preferDatagramTransport);
    });
}

void SenderCursorMotionSampler::stop() {
    schedule([](SenderCursorMotionSampler& self) { self.performStop(); });
}

void SenderCursorMotionSampler::setDisplayScale(double scale) {
    // Ownership divides by the scale, so zero, negative and NaN values all fall back to 1.
    // resetHistory() leaves it alone.
    schedule([scale](SenderCursorMotionSampler& self) { self.displayScale_ = scale > 0 ? scale : 1.0; });
}

void SenderCursorMotionSampler::requestPoll() {
    schedule([](SenderCursorMotionSampler& self) { self.performRequestPoll(); });
}

std::optional<CursorStatePayload> SenderCursorMotionSampler::latestStateSnapshot() {
    return runSync(*queue_, [this] { return latestStateSnapshotStorage_; });
}

SenderCursorMotionSampler::DebugSnapshot SenderCursorMotionSampler::debugSnapshot() {
    return runSync(*queue_, [this] {
        DebugSnapshot s;
        s.requestedPolls = requestedPollCount_;
        s.coalescedPolls = coalescedPollCount_;
        s.executedPolls = executedPollCount_;
        s.sentPackets = sentPacketCount_;
        s.suppressedPackets = suppressedPacketCount_;
        s.lastRequestedPollTimestampNanoseconds = lastRequestedPollTimestampNanoseconds_;
        s.lastExecutedPollTimestampNanoseconds = lastExecutedPollTimestampNanoseconds_;
        s.pollPending = pendingPoll_;
        return s;
    });
}

// ----------------------------------------------------------------- lifecycle

void SenderCursorMotionSampler::performStart(std::uint32_t displayID, std::int64_t framesPerSecond,
                                             bool preferDatagramTransport) {
    isRunning_ = true;
    displayID_ = displayID;
    // The least time between polls: 60 frames per second give 16,666,666 ns. Zero or a negative
    // rate counts as 1, which avoids dividing by zero and gives one second.
    minimumIntervalNanoseconds_ =
        1'000'000'000ULL / static_cast<std::uint64_t>(std::max<std::int64_t>(framesPerSecond, 1));
    preferDatagramTransport_ = preferDatagramTransport;
    resetHistory();
}

// Sends nothing: the receiver gets no closing state from here. Display ID 0 stands for no display,
// and requests are ignored while it is set.
void SenderCursorMotionSampler::performStop() {
    isRunning_ = false;
    displayID_ = 0;
    minimumIntervalNanoseconds_ = 0;
    resetHistory();
}

void SenderCursorMotionSampler::resetHistory() {
    // With the flag cleared, the next request schedules a poll of its own, so the generation has
    // to move in the same step; otherwise the poll still on the queue would run as well.
    pendingPoll_ = false;
    ++pollGeneration_;
    lastPollTimestampNanoseconds_ = 0;
    lastRequestedPollTimestampNanoseconds_ = 0;
    lastExecutedPollTimestampNanoseconds_ = 0;
    // Without a last sent state, the first poll after a start sends its state whatever it holds,
    // and a pointer on the display belongs to the receiver at once.
    lastSentCursorState_.reset();
    latestStateSnapshotStorage_.reset();
    lastVisibleCursorNormalizedPosition_.reset();
    lastVisibleCursorTimestampNanoseconds_.reset();
    lastCursorHandoffEdge_.reset();
    requestedPollCount_ = 0;
    coalescedPollCount_ = 0;
    executedPollCount_ = 0;
    sentPacketCount_ = 0;
    suppressedPacketCount_ = 0;
}

// ----------------------------------------------------------------- polling

void SenderCursorMotionSampler::performRequestPoll() {
    if (!isRunning_ || displayID_ == 0) return;
    const std::uint64_t t = now();
    lastRequestedPollTimestampNanoseconds_ = t;
    ++requestedPollCount_;
    // The poll already scheduled reads the pointer when it runs, so it covers this request too.
    // Five requests in a row before it runs count as 5 requested, 4 coalesced and 1 executed.
    if (pendingPoll_) {
        ++coalescedPollCount_;
        return;
    }
    std::uint64_t delay = 0;
    // Zero means no poll has run since the start, so the first goes without delay. After that,
    // with a poll at 100 ms and an interval of 16.67 ms, a request at 105 ms waits 11.67 ms and
    // one at 130 ms waits 0; comparing first keeps the unsigned subtraction from wrapping.
    if (lastPollTimestampNanoseconds_ != 0) {
        const std::uint64_t due = lastPollTimestampNanoseconds_ + minimumIntervalNanoseconds_;
        delay = due > t ? due - t : 0;
    }
    pendingPoll_ = true;
    std::weak_ptr<SenderCursorMotionSampler> weak = weak_from_this();
    queue_->asyncAfter(std::chrono::nanoseconds(delay), [weak, generation = pollGeneration_] {
        if (auto self = weak.lock()) self->executePoll(generation);
    });
}

void SenderCursorMotionSampler::executePoll(std::uint64_t generation) {
    // This test comes before pendingPoll_ is cleared, because after a restart the flag may belong
    // to a newer poll.
    if (generation != pollGeneration_) return;
    if (!isRunning_ || displayID_ == 0) return;
    pendingPoll_ = false;
    const std::uint64_t t = now();
    lastPollTimestampNanoseconds_ = t;
    lastExecutedPollTimestampNanoseconds_ = t;
    ++executedPollCount_;

    CursorStatePayload state = currentCursorState();
    // Stored before the send decision, so latestStateSnapshot() also shows states that were not
    // sent.
    latestStateSnapshotStorage_ = state;
    if (!shouldSendCursorState(state)) {
        ++suppressedPacketCount_;
        return;
    }
    // A stale connected flag only sends this one state over the other link.
    if (preferDatagramTransport_ && cursorDatagramTransportService_->isConnected()) {
        cursorDatagramTransportService_->sendCursorState(state);
    } else {
        transportService_->sendCursorState(state);
    }
    // The baseline is the last state sent, not the last one polled, so slow motion adds up: with
    // steps of 0.000015 the first is suppressed and the second, now 0.00003 away, is sent.
    lastSentCursorState_ = state;
    ++sentPacketCount_;
}

CursorStatePayload SenderCursorMotionSampler::currentCursorState() {
    const std::uint64_t t = now();
    const CursorRect rect = pointerPlatform_->displayBounds(displayID_);
    CursorStatePayload state;
    state.timestampNanoseconds = t;
    // Without a rectangle there is nothing to divide by. The state is hidden at the payload's
    // default position, and the memory of the last visible position stays as it was.
    if (!rect.hasArea()) {
        state.isVisible = false;
        state.ownershipIntent = CursorOwnershipIntent::hidden;
        return state;
    }
    const PointerReading pointer = pointerPlatform_->readPointer();

    // A drag that runs slightly past the display's edge stays with the
    // receiver, pinned to the edge.
    if (lastVisibleCursorNormalizedPosition_ && lastVisibleCursorTimestampNanoseconds_ &&
        t >= *lastVisibleCursorTimestampNanoseconds_ &&
        t - *lastVisibleCursorTimestampNanoseconds_ <= kHandoffMemoryNanoseconds &&
        inEdgeBand(*lastVisibleCursorNormalizedPosition_) && pointer.buttons != 0 &&
        cursorHandoffEdgeJustOutside(pointer.x, pointer.y, rect)) {
        // On a display spanning x from 0 to 1920, a drag last seen at 1900 and now at 1950 is
        // within the 96 units allowed outside, so it is reported at x = 1. Storing the pinned
        // position and a new time lets the next poll take this branch again for as long as the
        // drag lasts.
        const Point p = clampedNormalizedCursorPosition(pointer.x, pointer.y, rect);
        lastVisibleCursorNormalizedPosition_ = p;
        lastVisibleCursorTimestampNanoseconds_ = t;
        lastCursorHandoffEdge_.reset();
        state.normalizedX = p.x;
        state.normalizedY = p.y;
        state.isVisible = true;
        state.ownershipIntent = CursorOwnershipIntent::remote;
        return state;
    }

    if (rect.contains(pointer.x, pointer.y)) {
        // Desktop y is flipped, so maxY becomes 0: in a 1920 by 1080 rectangle at the origin, the
        // pointer at (480, 810) gives (0.25, 0.25).
        const Point p{clamp01((pointer.x - rect.minX()) / rect.width),
                      clamp01((rect.maxY() - pointer.y) / rect.height)};
        lastVisibleCursorNormalizedPosition_ = p;
        lastVisibleCursorTimestampNanoseconds_ = t;
        // A held button gives the receiver the pointer at once, without the re-entry distance.
        CursorOwnershipIntent intent =
            pointer.buttons != 0 ? CursorOwnershipIntent::remote : visibleCursorOwnershipIntent(p, rect, t);
        if (intent == CursorOwnershipIntent::remote) lastCursorHandoffEdge_.reset();
        state.normalizedX = p.x;
        state.normalizedY = p.y;
        // A pointer on the display but still in local handoff is reported as not visible, along
        // with its true position.
        state.isVisible = intent == CursorOwnershipIntent::remote;
        state.ownershipIntent = intent;
        return state;
    }

    // Off the display the remembered position and time are not renewed, so the handoff period
    // counts from the last poll that saw the pointer on it. The state repeats that position, or
    // (0, 0) if there is none.
    state.ownershipIntent = hiddenCursorOwnershipIntent(t, pointer.x, pointer.y, rect);
    const Point p = lastVisibleCursorNormalizedPosition_.value_or(Point{});
    state.normalizedX = p.x;
    state.normalizedY = p.y;
    state.isVisible = false;
    return state;
}

bool SenderCursorMotionSampler::shouldSendCursorState(const CursorStatePayload& state) const {
    if (!lastSentCursorState_) return true;
    const CursorStatePayload& last = *lastSentCursorState_;
    if (last.ownershipIntent != state.ownershipIntent) return true;
    // While either state is hidden, position changes do not count; only a change of visibility is
    // sent.
    if (!last.isVisible || !state.isVisible) return last.isVisible != state.isVisible;
    return std::fabs(state.normalizedX - last.normalizedX) >= kPositionChangeThreshold ||
           std::fabs(state.normalizedY - last.normalizedY) >= kPositionChangeThreshold;
}

// ----------------------------------------------------------------- ownership

bool SenderCursorMotionSampler::lastVisibleIsNearEdgeRecently(std::uint64_t t) const {
    if (!lastVisibleCursorNormalizedPosition_ || !lastVisibleCursorTimestampNanoseconds_) return false;
    const std::uint64_t seen = *lastVisibleCursorTimestampNanoseconds_;
    // The first test guards the unsigned subtraction, which would wrap for a time before the
    // stored one.
    if (t < seen || t - seen > kHandoffMemoryNanoseconds) return false;
    return inEdgeBand(*lastVisibleCursorNormalizedPosition_);
}

CursorOwnershipIntent SenderCursorMotionSampler::visibleCursorOwnershipIntent(Point p, const CursorRect& rect,
                                                                              std::uint64_t t) {
    if (!lastSentCursorState_) return CursorOwnershipIntent::remote;
    // currentCursorState() has just stored p and t as the last visible position and time, so this
    // asks whether p itself lies in the edge band. Farther inside, the receiver gets the pointer
    // straight away.
    if (!lastVisibleIsNearEdgeRecently(t)) return CursorOwnershipIntent::remote;
    const CursorOwnershipIntent lastIntent = lastSentCursorState_->ownershipIntent;
    // The re-entry distance applies only on the way back: a pointer the receiver already owns
    // stays with it right up to the edge. Each change of intent is sent, so the last sent intent
    // is also the previous poll's.
    if (lastIntent != CursorOwnershipIntent::localHandoff && lastIntent != CursorOwnershipIntent::hidden) {
        return CursorOwnershipIntent::remote;
    }
    std::optional<CursorHandoffEdge> edge = lastCursorHandoffEdge_;
    if (!edge) edge = cursorHandoffEdgeNear(*lastVisibleCursorNormalizedPosition_);
    return canReacquireRemoteCursor(p, edge, rect.width / displayScale_, rect.height / displayScale_)
               ? CursorOwnershipIntent::remote
               : CursorOwnershipIntent::localHandoff;
}

CursorOwnershipIntent SenderCursorMotionSampler::hiddenCursorOwnershipIntent(std::uint64_t t, double x, double y,
                                                                             const CursorRect& rect) {
    if (!lastVisibleIsNearEdgeRecently(t)) {
        lastCursorHandoffEdge_.reset();
        return CursorOwnershipIntent::hidden;
    }
    // The edge the pointer is just past comes first, then the one remembered from an earlier poll,
    // for a pointer that has moved on, then the one nearest its last visible position. The last
    // step finds one, since that position lies in the edge band.
    std::optional<CursorHandoffEdge> edge = cursorHandoffEdgeJustOutside(x, y, rect);
    if (!edge) edge = lastCursorHandoffEdge_;
    if (!edge) edge = cursorHandoffEdgeNear(*lastVisibleCursorNormalizedPosition_);
    lastCursorHandoffEdge_ = edge;
    return CursorOwnershipIntent::localHandoff;
}

// ----------------------------------------------------------------- geometry

std::optional<SenderCursorMotionSampler::CursorHandoffEdge>
SenderCursorMotionSampler::cursorHandoffEdgeJustOutside(double x, double y, const CursorRect& rect) {
    if (!rect.hasArea()) return std::nullopt;
    const double mx = kEdgeBand * rect.width;
    const double my = kEdgeBand * rect.height;
    // The margin is a share of the display's size: 1920 by 1080 allows 96 units sideways and 54 up
    // or down. Anything farther out has no edge, and neither does a point strictly inside.
    if (x < rect.minX() - mx || x > rect.maxX() + mx || y < rect.minY() - my || y > rect.maxY() + my) {
        return std::nullopt;
    }
    // Sides are tested before top and bottom, so a point past a corner counts as left or right.
    // Points exactly on an edge count as outside.
    if (x <= rect.minX()) return CursorHandoffEdge::left;
    if (x >= rect.maxX()) return CursorHandoffEdge::right;
    // Normalized y grows upward: the display's maxY side is its top.
    if (y >= rect.maxY()) return CursorHandoffEdge::top;
    if (y <= rect.minY()) return CursorHandoffEdge::bottom;
    return std::nullopt;
}

SenderCursorMotionSampler::Point SenderCursorMotionSampler::clampedNormalizedCursorPosition(double x, double y,
                                                                                            const CursorRect& rect) {
    if (!rect.hasArea()) return {};
    // Pulls the point to the nearest place on the rectangle first, so x = 1950 on a display ending
    // at 1920 gives 1.
    const double cx = std::min(std::max(x, rect.minX()), rect.maxX());
    const double cy = std::min(std::max(y, rect.minY()), rect.maxY());
    return {clamp01((cx - rect.minX()) / rect.width), clamp01((rect.maxY() - cy) / rect.height)};
}

std::optional<SenderCursorMotionSampler::CursorHandoffEdge> SenderCursorMotionSampler::cursorHandoffEdgeNear(Point p) {
    std::optional<CursorHandoffEdge> best;
    double bestDistance = 0;
    auto consider = [&](bool applies, CursorHandoffEdge edge, double distance) {
        if (!applies) return;
        // The nearest edge wins: (0.03, 0.01) is in both the left and top bands and gives top. On
        // a tie the edge considered first stays, so (0.02, 0.02) gives left.
        if (!best || distance < bestDistance) {
            best = edge;
            bestDistance = distance;
        }
    };
    consider(p.x <= kEdgeBand, CursorHandoffEdge::left, p.x);
    consider(p.x >= 1.0 - kEdgeBand, CursorHandoffEdge::right, 1.0 - p.x);
    consider(p.y <= kEdgeBand, CursorHandoffEdge::top, p.y);
    consider(p.y >= 1.0 - kEdgeBand, CursorHandoffEdge::bottom, 1.0 - p.y);
    return best;
}

bool SenderCursorMotionSampler::canReacquireRemoteCursor(Point p, std::optional<CursorHandoffEdge> edge,
                                                         double widthPoints, double heightPoints) {
    // Without a usable size or an edge there is no distance to hold the pointer to, so it goes
    // back to the receiver.
    if (!(widthPoints > 0 && heightPoints > 0) || !edge) return true;
    switch (*edge) {
    case CursorHandoffEdge::left:
        // The distance is turned into a share of the display: on one 960 points wide, 2 points are
        // about 0.0021, so x = 0.002 is still too close and x = 0.003 is enough. Only the given
        // edge matters, not the other three.
        return p.x > kReentryDistancePoints / widthPoints;
    case CursorHandoffEdge::right:
        return p.x < 1.0 - kReentryDistancePoints / widthPoints;
    case CursorHandoffEdge::top:
        return p.y > kReentryDistancePoints / heightPoints;
    case CursorHandoffEdge::bottom:
        return p.y < 1.0 - kReentryDistancePoints / heightPoints;
    }
    return true;
}

} // namespace pravex

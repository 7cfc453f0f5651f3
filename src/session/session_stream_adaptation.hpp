#pragma once
// Adapting a running session's stream to the link and to this machine; the
// rules are StreamAdaptation's (stream_adaptation.hpp). On the telemetry
// tick, once kTick has passed since the last evaluation and while capture
// runs, it reads the link from the stream transport's snapshot (the bytes
// the kernel holds unacknowledged, the bytes acknowledged since the last
// evaluation, the frames the queue rules dropped) and the encoder's load from the frames encoded since (their
// time inside the encoder against the capture's frame interval), and applies
// what the rules decide: a bit rate limit to the encoder, and a capture
// scale through the applyScale hook.
//
// Threads: every operation and callback runs on the main queue.
//
// States: off (setEnabled(false): no limit, full scale), idle (no capture
// running), adapting (captureStarted() to sessionEnded()).
//
// Calls back, synchronously on the main queue, none of them null: applyScale
// when capture should restart at a new share of the display's size;
// applyBitrate with every new limit (0 when none); changed after every
// change of a published figure.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "protocol/media_types.hpp"
#include "session/sender_session_services.hpp"
#include "session/stream_adaptation.hpp"
#include "transport/transport_service_interface.hpp"

namespace pravex {

class SessionStreamAdaptation {
public:
    // How long the most the link carried over a tick counts as what it can carry.
    static constexpr std::chrono::seconds kDeliveryRateMemory{2};

    struct Hooks {
        std::function<void(double scale)> applyScale;
        // The bit rate the stream keeps to now; 0: none.
        std::function<void(std::int64_t bitsPerSecond)> applyBitrate;
        std::function<void()> changed;
    };

    SessionStreamAdaptation(const SenderSessionServices& services, std::int64_t captureFramesPerSecond, Hooks hooks);

    // Off: any limit goes at once and a reduced capture scale returns to full.
    void setEnabled(bool enabled);
    bool enabled() const { return enabled_; }

    // Capture starts at this full size (before any scale); the pipeline's
    // rate for it is the ceiling. Adapting, the stream starts low (at the
    // scale() read after this) and climbs. A restart at a new scale is not
    // a start.
    void captureStarted(std::int64_t width, std::int64_t height, AdaptationClock::time_point now);
    // The session ended: no limit and full scale until the next one starts.
    void sessionEnded();

    // A frame came out of the encoder.
    void recordEncodedFrame(const FrameStageTimes& stages);
    void tick(const QueueDebugSnapshot& stream, AdaptationClock::time_point now);

    // The share of the display's size captured now.
    double scale() const { return adapting_ ? rules_.current().scale : 1.0; }
    // The target the rules set; 0 while not adapting.
    std::int64_t targetBitrateBps() const { return adapting_ ? rules_.current().targetBitrateBps : 0; }
    // What the link can carry, as lately seen.
    std::uint64_t linkDeliveryRateBps() const { return linkDeliveryRateBps_; }
    std::uint64_t changeCount() const { return changeCount_; }

private:
    void apply(const StreamSettings& settings, const StreamSettings& before);
    // To the encoder and the frame budget; 0: none.
    void setLimit(std::int64_t bitsPerSecond);
    void forgetLoad();

    const SenderSessionServices& services_;
    const double frameIntervalMilliseconds_;
    Hooks hooks_;
    bool enabled_ = true;
    bool adapting_ = false;
    std::int64_t ceilingBps_ = 0;
    StreamAdaptation rules_;
    std::optional<AdaptationClock::time_point> lastEvaluation_;
    // The transport's drop count at the last evaluation; none at a start.
    std::optional<std::uint64_t> droppedFramesSeen_;
    // The receiver's acknowledged bytes at the previous tick, and when.
    std::optional<std::pair<AdaptationClock::time_point, std::uint64_t>> acknowledgedBytesSeen_;
    // The same at the last evaluation.
    std::optional<std::pair<AdaptationClock::time_point, std::uint64_t>> acknowledgedAtEvaluation_;
    // What the link carried over each tick of the last kDeliveryRateMemory.
    std::deque<std::pair<AdaptationClock::time_point, std::uint64_t>> recentRates_;
    std::uint64_t linkDeliveryRateBps_ = 0;
    std::uint64_t averageRateBps_ = 0; // over the same ticks
    std::uint64_t changeCount_ = 0;
    // The encoder's load since the last evaluation.
    std::uint32_t encodedFrames_ = 0;
    double encodeMilliseconds_ = 0;
};

} // namespace pravex

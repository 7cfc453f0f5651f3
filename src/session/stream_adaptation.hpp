#pragma once
// Adapting the stream to what the link carries and what this machine can
// encode, as a real-time video engine does. Two rules, evaluated together on
// each adaptation tick:
//
// - The link. Congestion is read from the kernel and the transport: the
//   time the path queues (the round trip beyond its shortest; where that
//   is unknown, the bytes not yet acknowledged at the rate the link lately
//   delivered), and the frames the transport's queue rules dropped. A congested link lowers the
//   target bit rate to a share of the delivery rate, less what it takes to
//   drain the queued excess within a second; a calm one that the stream
//   uses probes upwards.
//   Nothing is known of the link when a session starts, and a screen that
//   starts to move at the pipeline's rate would put seconds of video in
//   front of a slow link before the first tick could see it. So a session
//   starts at kStartBps and climbs every tick while the link shows no
//   queue (see kStartBps), until the ceiling or the first sign of
//   queueing; from there on the calm probes apply.
//   The pipeline's own rate is the ceiling; below, only a quarter of the
//   delivery rate and a token minimum, so that the target can follow the
//   slowest link.
// - The encoder. Encoding that takes more than its share of the frame
//   interval for a while steps the capture scale down (the receiver scales
//   frames up), as far as the load says at once; a calm period steps it
//   back up, one step at a time.
// - Both. A target too low for the full size's pixels takes the scale down
//   with it: below a tenth of the ceiling's bits per pixel a picture is all
//   blocks, and a key frame of the full size alone outweighs a second of the
//   link. The smaller of the two scales holds. While climbing from the
//   start, a picture that leaves a calm link's rate unused grows a step
//   within that rate, so that the climb does not stall on a small picture
//   whose few bits say nothing of the link.
//
// A change means a new encoder session, which starts with a key frame, so
// changes are at least kMinimumChangeInterval apart, and only when the
// encoder can take one (the caller says so). A link that queues is the
// exception: every tick adds to the queue, so the target comes down from
// the first tick on, at most every kMinimumDecreaseInterval.
//
// Not thread-safe: one owner (the session, on the main queue). Time comes
// in as arguments; nothing here reads a clock.

#include <chrono>
#include <cstdint>
#include <optional>

namespace pravex {

using AdaptationClock = std::chrono::steady_clock;

// What the link did since the previous tick.
struct LinkSample {
    std::uint64_t unacknowledgedBytes = 0; // sent or queued in the kernel, not yet acknowledged
    std::uint64_t deliveryRateBps = 0;     // what the link carried lately; 0 = unknown
    std::uint32_t framesDropped = 0;       // by the transport's queue rules since the previous tick
    // How much the round trip exceeds its shortest: the time the path
    // queues. 0 = unknown: the unacknowledged bytes at the delivery rate
    // stand in alone.
    std::chrono::microseconds queueDelay{0};
    // What it carried over the last tick alone, and on average over the
    // time deliveryRateBps looks back; 0 = unknown.
    std::uint64_t lastTickRateBps = 0;
    std::uint64_t averageRateBps = 0;
};

// What the encoder did since the previous tick.
struct EncoderLoadSample {
    std::uint32_t frames = 0;                 // frames encoded
    double meanEncodeMilliseconds = 0;        // their mean time inside the encoder
    double meanFrameIntervalMilliseconds = 0; // mean time between captured frames
};

struct StreamSettings {
    std::int64_t targetBitrateBps = 0;
    double scale = 1.0; // of the requested capture size
    friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

class StreamAdaptation {
public:
    static constexpr auto kTick = std::chrono::milliseconds(500);
    static constexpr auto kMinimumChangeInterval = std::chrono::seconds(2);
    static constexpr auto kMinimumDecreaseInterval = std::chrono::seconds(1);
    // Link: congested above this much queued time, or on any dropped frame.
    static constexpr auto kQueuedTimeLimit = std::chrono::milliseconds(100);
    // Congested: the target becomes this share of the delivery rate.
    static constexpr double kShareOfDeliveryRate = 0.8;
    static constexpr auto kDrainWithin = std::chrono::seconds(1);
    static constexpr double kLowestShareOfDeliveryRate = 0.25;
    // A decrease smaller than this share of the target is not made.
    static constexpr double kLeastDecrease = 0.1;
    // Calm this long: the target grows by kProbeFactor, up to the ceiling.
    static constexpr auto kLinkCalmBeforeProbe = std::chrono::seconds(4);
    static constexpr double kProbeFactor = 1.5;
    // A probe that would pass the rate the link carried when it last queued,
    // up to kProbeFactor times that rate, goes by this instead.
    static constexpr double kProbeNearQueue = 1.1;
    // Calm counts only while the link carries at least this share of the target.
    static constexpr double kLeastUseForProbe = 0.1;
    static constexpr std::int64_t kMinimumBps = 10'000;
    // The start, and the climb from it. A tick whose round trip is within
    // kRampQueueDelay of its shortest, and whose bytes not yet acknowledged
    // are no more than the link carries in that time, raises a target that
    // the stream fills (carries kFilledShare of it on average) by
    // kLeastClimb, or to kClimbAhead times what it carried where that is
    // more, at most by kRampFactor. A still screen (the link carries under kLeastUseForProbe
    // of the target) holds the climb for kStillBeforeBlindClimb, then lets
    // it go on as far as the rate at which the full size is captured. A
    // picture in between grows a step within the same target.
    static constexpr std::int64_t kStartBps = 1'000'000;
    static constexpr double kRampFactor = 1.5;
    static constexpr double kLeastClimb = 1.25;
    static constexpr double kClimbAhead = 1.3;
    static constexpr double kFilledShare = 0.6;
    // Above a receiver's delayed acknowledgement (40 ms), which a round trip
    // on a calm link can carry.
    static constexpr auto kRampQueueDelay = std::chrono::milliseconds(50);
    static constexpr auto kStillBeforeBlindClimb = std::chrono::seconds(2);
    // Encoder: usage is encode time over frame interval.
    static constexpr double kOveruse = 0.85;
    static constexpr double kUnderuse = 0.42;
    static constexpr auto kOveruseFor = std::chrono::seconds(2);
    static constexpr auto kUnderuseFor = std::chrono::seconds(10);
    static constexpr double kScaleSteps[] = {1.0, 0.75, 0.5, 0.25};
    static constexpr double kLeastShareOfCeilingPerPixel = 0.1;

    // A new session: its pipeline's bit rate is the ceiling. It starts at
    // startBps (at most the ceiling) and climbs from there while the link
    // stays calm; the scale is the one that target allows.
    void reset(std::int64_t ceilingBps, AdaptationClock::time_point now, std::int64_t startBps = kStartBps);

    // One tick. Returns the new settings when they should change now;
    // encoderReady says whether the encoder can take a change now (it has
    // made the previous one); when not, the change waits for a later tick.
    std::optional<StreamSettings> evaluate(const LinkSample& link, const EncoderLoadSample& encoder, bool encoderReady,
                                           AdaptationClock::time_point now);

    const StreamSettings& current() const { return current_; }
    bool ramping() const { return ramping_; }
    std::int64_t ceilingBps() const { return ceilingBps_; }

private:
    std::int64_t linkTarget(const LinkSample& link, AdaptationClock::time_point now);
    // The target while climbing from the start.
    std::int64_t climb(const LinkSample& link, AdaptationClock::time_point now);
    // The least target at which the full size is captured.
    std::int64_t fullSizeBps() const;
    // Encode time over frame interval; 0 without frames.
    static double usage(const EncoderLoadSample& encoder);
    // The encoder's own step, from its load.
    std::size_t scaleStep(const EncoderLoadSample& encoder, AdaptationClock::time_point now);
    // The step the target allows.
    std::size_t linkScaleStep(std::int64_t target) const;
    // Climbing, the picture may grow within its target (see the .cpp).
    bool picturesCanGrow(const LinkSample& link, bool encoderKeepsUp) const;

    std::int64_t ceilingBps_ = 0;
    StreamSettings current_;
    // The encoder's step; the scale may be smaller for the link.
    std::size_t scaleIndex_ = 0;
    // The link's step: the target's, or larger after the climb grew the picture.
    std::size_t linkScaleIndex_ = 0;
    // Climbing from the start: no queue seen yet in this session.
    bool ramping_ = false;
    // What the link carried when it last queued; 0: it has not.
    std::int64_t queuedAtBps_ = 0;
    // Since when the screen has been still while climbing.
    std::optional<AdaptationClock::time_point> stillSince_;
    // None yet in this session.
    std::optional<AdaptationClock::time_point> lastChange_;
    bool lastChangeRaised_ = false; // the target
    AdaptationClock::time_point linkCalmSince_{};
    std::optional<AdaptationClock::time_point> overuseSince_;
    std::optional<AdaptationClock::time_point> underuseSince_;
};

} // namespace pravex

/*
 * Fits the video bitrate and the capture scale to what the link and the encoder can keep up with.
 * tick() turns acknowledged bytes into link rates on its calls and, once per
 * StreamAdaptation::kTick, hands link and encoder samples to rules_; apply() carries out the
 * change that comes back. captureStarted() has to come first, as it sets the ceiling and the
 * evaluation time; until then tick() only measures. recordEncodedFrame() gathers the encoder's
 * load between evaluations. A limit of 0 means running at the full rate, and a ceilingBps_ of 0
 * means that no capture runs.
 */
#include "session/session_stream_adaptation.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex {

SessionStreamAdaptation::SessionStreamAdaptation(const SenderSessionServices& services,
                                                 std::int64_t captureFramesPerSecond, Hooks hooks)
    : services_(services), frameIntervalMilliseconds_(1000.0 / static_cast<double>(captureFramesPerSecond)),
      hooks_(std::move(hooks)) {}

// The encoder and the hook are told together, so the two do not work from different limits.
void SessionStreamAdaptation::setLimit(std::int64_t bitsPerSecond) {
    services_.encoderService->setTargetBitrateLimit(bitsPerSecond);
    hooks_.applyBitrate(bitsPerSecond);
}

void SessionStreamAdaptation::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    log::linef("[Sender] Stream adaptation {}", enabled ? "on" : "off");
    if (!enabled && adapting_) {
        const StreamSettings before = rules_.current();
        adapting_ = false;
        setLimit(0);
        // Skipped at full scale, where there is nothing to restore.
        if (before.scale != 1.0) hooks_.applyScale(1.0);
    } else if (enabled && ceilingBps_ > 0) {
        // Capture runs: adapt from here, at the full rate and scale.
        adapting_ = true;
        // The third argument starts the rules at the ceiling, unlike captureStarted(), which
        // leaves the starting rate to them. tick() does not move lastEvaluation_ while adaptation
        // is off, so the next tick evaluates at once if a kTick has passed since.
        rules_.reset(ceilingBps_, lastEvaluation_.value_or(AdaptationClock::time_point{}), ceilingBps_);
        forgetLoad();
    }
    hooks_.changed();
}

// The ceiling and the evaluation time are set even with adaptation off, because setEnabled() needs
// them to begin in the middle of a capture. Backdating by half a kTick makes the first evaluation
// due half a kTick from now.
void SessionStreamAdaptation::captureStarted(std::int64_t width, std::int64_t height, AdaptationClock::time_point now) {
    ceilingBps_ = NetworkProtocol::recommendedVideoBitrateBps(width, height, 60);
    // Lifts a limit left by an earlier capture, whether or not adaptation is on.
    setLimit(0);
    // The first look comes sooner: until then a slow link fills up.
    lastEvaluation_ = now - StreamAdaptation::kTick / 2;
    forgetLoad();
    if (!enabled_) return;
    adapting_ = true;
    // The capture about to start takes the start's scale (scale()).
    rules_.reset(ceilingBps_, now);
    const StreamSettings& start = rules_.current();
    if (start.targetBitrateBps < ceilingBps_) setLimit(start.targetBitrateBps);
    log::linef("[Sender] Stream adaptation starts at {} kbit/s at scale {:.2f} and climbs while the link keeps up",
               start.targetBitrateBps / 1000, start.scale);
    hooks_.changed();
}

void SessionStreamAdaptation::sessionEnded() {
    const bool wasAdapting = adapting_;
    adapting_ = false;
    ceilingBps_ = 0;
    lastEvaluation_.reset();
    forgetLoad();
    // forgetLoad() leaves the two measured rates alone, so they are cleared here.
    linkDeliveryRateBps_ = 0;
    averageRateBps_ = 0;
    setLimit(0);
    if (wasAdapting) hooks_.changed();
}

void SessionStreamAdaptation::recordEncodedFrame(const FrameStageTimes& stages) {
    // Frames without a start time, or with an end before the start, would distort the mean and are
    // left out.
    if (stages.encodeStartNanoseconds == 0 || stages.encodeEndNanoseconds < stages.encodeStartNanoseconds) return;
    ++encodedFrames_;
    encodeMilliseconds_ += static_cast<double>(stages.encodeEndNanoseconds - stages.encodeStartNanoseconds) / 1e6;
}

// Drops the baselines as well as the sums: the next tick only sets new ones, and a rate comes with
// the tick after it.
void SessionStreamAdaptation::forgetLoad() {
    encodedFrames_ = 0;
    encodeMilliseconds_ = 0;
    droppedFramesSeen_.reset();
    acknowledgedBytesSeen_.reset();
    acknowledgedAtEvaluation_.reset();
    recentRates_.clear();
}

void SessionStreamAdaptation::tick(const QueueDebugSnapshot& stream, AdaptationClock::time_point now) {
    // What the link can carry: the most it carried over a tick (the bytes
    // acknowledged since the previous one) lately. A stream that sends
    // little carries little, which says nothing about the link; the
    // kernel's own delivery rate can read far above the link on some
    // paths, and stands in only while nothing at all was acknowledged.
    if (acknowledgedBytesSeen_ && stream.acknowledgedBytes >= acknowledgedBytesSeen_->second &&
        now > acknowledgedBytesSeen_->first) {
        // For example, 250,000 bytes acknowledged in 0.25 s give 8,000,000 bit/s. A counter lower
        // than the last one gives no rate and only becomes the new baseline.
        const std::uint64_t acknowledged = stream.acknowledgedBytes - acknowledgedBytesSeen_->second;
        const double seconds = std::chrono::duration<double>(now - acknowledgedBytesSeen_->first).count();
        const std::uint64_t rate = acknowledged > 0
                                       ? static_cast<std::uint64_t>(static_cast<double>(acknowledged) * 8.0 / seconds)
                                   : stream.kernelQueuedBytes > 0 ? stream.linkDeliveryRateBps
                                                                  : 0;
        recentRates_.emplace_back(now, rate);
        // The entry just added has age 0 and stays, so the loop ends and the division by size()
        // below has at least 1 to divide by.
        while (now - recentRates_.front().first > kDeliveryRateMemory)
            recentRates_.pop_front();
        linkDeliveryRateBps_ = 0;
        std::uint64_t sum = 0;
        for (const auto& [at, carried] : recentRates_) {
            linkDeliveryRateBps_ = std::max(linkDeliveryRateBps_, carried);
            sum += carried;
        }
        // Idle ticks pull the average down but not the maximum: 8, 4 and 0 Mbit/s give a maximum
        // of 8 and an average of 4.
        averageRateBps_ = sum / recentRates_.size();
    }
    acknowledgedBytesSeen_ = std::pair{now, stream.acknowledgedBytes};

    if (!adapting_ || !lastEvaluation_ || now - *lastEvaluation_ < StreamAdaptation::kTick) return;
    lastEvaluation_ = now;

    LinkSample link;
    link.unacknowledgedBytes = stream.kernelQueuedBytes;
    link.deliveryRateBps = linkDeliveryRateBps_;
    link.averageRateBps = averageRateBps_;
    link.queueDelay = std::chrono::microseconds(stream.linkQueueDelayMicroseconds);
    // Measured from the previous evaluation, not the previous call, so it has a baseline of its
    // own.
    if (acknowledgedAtEvaluation_ && stream.acknowledgedBytes >= acknowledgedAtEvaluation_->second) {
        const double seconds = std::chrono::duration<double>(now - acknowledgedAtEvaluation_->first).count();
        link.lastTickRateBps = static_cast<std::uint64_t>(
            static_cast<double>(stream.acknowledgedBytes - acknowledgedAtEvaluation_->second) * 8.0 / seconds);
    }
    acknowledgedAtEvaluation_ = std::pair{now, stream.acknowledgedBytes};
    // The transport counts over the connection's life.
    const std::uint64_t seen = droppedFramesSeen_.value_or(stream.droppedVideoFrames);
    // The first evaluation compares the count with itself and reports 0. Later, 10 then 13 reports
    // 3, and a count that went down reports 0.
    link.framesDropped =
        stream.droppedVideoFrames > seen ? static_cast<std::uint32_t>(stream.droppedVideoFrames - seen) : 0;
    droppedFramesSeen_ = stream.droppedVideoFrames;

    EncoderLoadSample load;
    load.frames = encodedFrames_;
    // 30 frames that took 120 ms together give 4 ms; without frames the mean is 0 instead of a
    // division by zero.
    load.meanEncodeMilliseconds = encodedFrames_ ? encodeMilliseconds_ / encodedFrames_ : 0;
    load.meanFrameIntervalMilliseconds = frameIntervalMilliseconds_;
    encodedFrames_ = 0;
    encodeMilliseconds_ = 0;

    // Copied before evaluate(), which can change what current() returns; apply() needs the old
    // values to compare.
    const StreamSettings before = rules_.current();
    const bool encoderReady = !services_.encoderService->reconfigurationPending();
    if (auto change = rules_.evaluate(link, load, encoderReady, now)) apply(*change, before);
}

void SessionStreamAdaptation::apply(const StreamSettings& settings, const StreamSettings& before) {
    ++changeCount_;
    log::linef("[Sender] Stream adaptation: {} kbit/s at scale {:.2f} (was {} kbit/s at {:.2f}; link delivers {} "
               "kbit/s)",
               settings.targetBitrateBps / 1000, settings.scale, before.targetBitrateBps / 1000, before.scale,
               linkDeliveryRateBps_ / 1000);
    if (settings.targetBitrateBps < before.targetBitrateBps) {
        // What waits at the old rate would hold up the new stream's first
        // picture; the frames the transport drops until then are no sign
        // of the link.
        services_.transportService->discardQueuedVideoFrames();
        // The next evaluation takes the count it finds as its baseline, so if drops go from 10 to
        // 25 by then, those 15 are not held against the link.
        droppedFramesSeen_.reset();
    }
    if (settings.targetBitrateBps != before.targetBitrateBps) {
        // At the ceiling the limit is lifted altogether, as captureStarted() does.
        setLimit(settings.targetBitrateBps >= rules_.ceilingBps() ? 0 : settings.targetBitrateBps);
    }
    // A change of bitrate alone leaves the capture scale untouched.
    if (settings.scale != before.scale) hooks_.applyScale(settings.scale);
    hooks_.changed();
}

} // namespace pravex

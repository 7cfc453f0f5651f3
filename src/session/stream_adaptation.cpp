#include "session/stream_adaptation.hpp"

#include <algorithm>
#include <iterator>

namespace pravex {

void StreamAdaptation::reset(std::int64_t ceilingBps, AdaptationClock::time_point now, std::int64_t startBps) {
    ceilingBps_ = std::max<std::int64_t>(ceilingBps, kMinimumBps);
    const std::int64_t start = std::clamp(startBps, kMinimumBps, ceilingBps_);
    current_ = {start, kScaleSteps[linkScaleStep(start)]};
    ramping_ = start < ceilingBps_;
    stillSince_.reset();
    scaleIndex_ = 0;
    lastChange_.reset();
    lastChangeRaised_ = false;
    linkCalmSince_ = now;
    overuseSince_.reset();
    underuseSince_.reset();
}

std::int64_t StreamAdaptation::linkTarget(const LinkSample& link, bool encoderKeepsUp, AdaptationClock::time_point now) {
    using Seconds = std::chrono::duration<double>;
    const auto delivery = static_cast<double>(link.deliveryRateBps);
    const double allowedBits = delivery * Seconds(kQueuedTimeLimit).count();
    const double unacknowledgedBits = static_cast<double>(link.unacknowledgedBytes) * 8.0;
    // The round trip is smoothed and lags a queue that builds quickly; the
    // bytes in flight do not, but a stream that sends little has a frame in
    // flight that looks long at its own low rate. So the bytes count when
    // the round trip bears them out in part, and the larger measure says
    // how much to drain.
    const bool roundTripKnown = link.queueDelay.count() > 0;
    const bool bytesQueue =
        delivery > 0 && unacknowledgedBits > allowedBits && (!roundTripKnown || link.queueDelay > kQueuedTimeLimit / 2);
    const bool queued = link.framesDropped > 0 || link.queueDelay > kQueuedTimeLimit || bytesQueue;
    if (queued) {
        linkCalmSince_ = now;
        ramping_ = false;
        if (delivery <= 0) return current_.targetBitrateBps;
        // A link that queues carries no more than it just did: the most of
        // the last seconds can hold a burst that a token bucket let by.
        const double carried =
            link.lastTickRateBps > 0 ? std::min(delivery, static_cast<double>(link.lastTickRateBps)) : delivery;
        const double queuedBits = std::max(carried * Seconds(link.queueDelay).count(), unacknowledgedBits);
        const double drain =
            std::max(queuedBits - carried * Seconds(kQueuedTimeLimit).count(), 0.0) / Seconds(kDrainWithin).count();
        const auto share = static_cast<std::int64_t>(carried * kShareOfDeliveryRate - drain);
        const auto lowest = std::max(kMinimumBps, static_cast<std::int64_t>(carried * kLowestShareOfDeliveryRate));
        // Only ever down while the link queues, and not by a trifle: each
        // change costs a key frame.
        const std::int64_t highest = std::min(current_.targetBitrateBps, ceilingBps_);
        const std::int64_t target = std::min(std::max(share, lowest), highest);
        const auto trifle = static_cast<double>(current_.targetBitrateBps) * (1.0 - kLeastDecrease);
        return static_cast<double>(target) > trifle ? current_.targetBitrateBps : target;
    }
    if (ramping_) return climb(link, encoderKeepsUp, now);
    // A link that carries next to nothing (a still screen) says nothing
    // about a higher rate: calm counts only while the stream uses the link.
    if (static_cast<double>(link.deliveryRateBps) <
        static_cast<double>(current_.targetBitrateBps) * kLeastUseForProbe) {
        linkCalmSince_ = now;
        return current_.targetBitrateBps;
    }
    if (current_.targetBitrateBps < ceilingBps_ && now - linkCalmSince_ >= kLinkCalmBeforeProbe) {
        const auto probed = static_cast<std::int64_t>(static_cast<double>(current_.targetBitrateBps) * kProbeFactor);
        return std::min(probed, ceilingBps_);
    }
    return current_.targetBitrateBps;
}

std::int64_t StreamAdaptation::climb(const LinkSample& link, bool encoderKeepsUp, AdaptationClock::time_point now) {
    const auto target = static_cast<double>(current_.targetBitrateBps);
    const auto delivery = static_cast<double>(link.deliveryRateBps);
    // A larger picture would only take an encoder that is behind further
    // behind.
    if (link.queueDelay > kRampQueueDelay || !encoderKeepsUp) {
        stillSince_.reset();
        return current_.targetBitrateBps;
    }
    std::int64_t climbed = static_cast<std::int64_t>(target * kRampFactor);
    if (delivery < target * kLeastUseForProbe) {
        // A still screen says nothing of the link. Still for a while, the
        // climb goes on blind as far as the rate that the full size needs,
        // so that a still picture does not stay small.
        if (!stillSince_) stillSince_ = now;
        const std::int64_t fullSize = fullSizeBps();
        if (now - *stillSince_ < kStillBeforeBlindClimb || current_.targetBitrateBps >= fullSize)
            return current_.targetBitrateBps;
        climbed = std::min(climbed, fullSize);
    } else {
        // Never far ahead of what the link was seen to carry.
        stillSince_.reset();
        const auto carried = static_cast<double>(link.averageRateBps > 0 ? link.averageRateBps : link.deliveryRateBps);
        climbed = std::min(climbed, std::max(current_.targetBitrateBps, static_cast<std::int64_t>(carried * kClimbAhead)));
    }
    climbed = std::min(climbed, ceilingBps_);
    // Each change costs a key frame: not for a trifle.
    if (climbed < ceilingBps_ && static_cast<double>(climbed) < target * (1.0 + kLeastDecrease))
        return current_.targetBitrateBps;
    return climbed;
}

std::int64_t StreamAdaptation::fullSizeBps() const {
    return static_cast<std::int64_t>(static_cast<double>(ceilingBps_) * kLeastShareOfCeilingPerPixel);
}

std::size_t StreamAdaptation::linkScaleStep(std::int64_t target) const {
    // The largest scale whose pixels get at least kLeastShareOfCeilingPerPixel
    // of the bits per pixel the ceiling gives the full size.
    std::size_t step = 0;
    while (step + 1 < std::size(kScaleSteps) && static_cast<double>(target) < static_cast<double>(ceilingBps_) *
                                                                                  kLeastShareOfCeilingPerPixel *
                                                                                  kScaleSteps[step] * kScaleSteps[step])
        ++step;
    return step;
}

double StreamAdaptation::usage(const EncoderLoadSample& encoder) {
    if (encoder.frames == 0 || encoder.meanFrameIntervalMilliseconds <= 0) return 0;
    return encoder.meanEncodeMilliseconds / encoder.meanFrameIntervalMilliseconds;
}

std::size_t StreamAdaptation::scaleStep(const EncoderLoadSample& encoder, AdaptationClock::time_point now) {
    if (encoder.frames == 0 || encoder.meanFrameIntervalMilliseconds <= 0) return scaleIndex_;
    const double load = usage(encoder);
    if (load > kOveruse) {
        underuseSince_.reset();
        if (!overuseSince_) overuseSince_ = now;
        if (now - *overuseSince_ < kOveruseFor) return scaleIndex_;
        // Encoding takes about as long as the picture has pixels: the step
        // whose pixels bring the load (measured at the current scale)
        // under the limit, one step at least.
        const std::size_t at = std::max(scaleIndex_, linkScaleStep(current_.targetBitrateBps));
        const double scale = kScaleSteps[at];
        std::size_t step = std::min(at + 1, std::size(kScaleSteps) - 1);
        while (step + 1 < std::size(kScaleSteps) &&
               load * (kScaleSteps[step] * kScaleSteps[step]) / (scale * scale) > kOveruse)
            ++step;
        return step;
    }
    if (load < kUnderuse) {
        overuseSince_.reset();
        if (!underuseSince_) underuseSince_ = now;
        if (now - *underuseSince_ >= kUnderuseFor && scaleIndex_ > 0) return scaleIndex_ - 1;
    } else {
        overuseSince_.reset();
        underuseSince_.reset();
    }
    return scaleIndex_;
}

std::optional<StreamSettings> StreamAdaptation::evaluate(const LinkSample& link, const EncoderLoadSample& encoder,
                                                         bool encoderReady, AdaptationClock::time_point now) {
    const std::int64_t target = linkTarget(link, usage(encoder) <= kOveruse, now);
    std::size_t encoderStep = scaleStep(encoder, now);
    if (target == current_.targetBitrateBps && encoderStep == scaleIndex_) return std::nullopt;
    if (!encoderReady) return std::nullopt;
    const bool climbing = ramping_ && target > current_.targetBitrateBps;
    if (lastChange_ && now - *lastChange_ < kMinimumChangeInterval && !climbing) {
        // Within the interval only a queueing link may bring the rate
        // down (and the scale with it), at once after a rise that
        // overshot; the encoder's step waits.
        if (target >= current_.targetBitrateBps ||
            (now - *lastChange_ < kMinimumDecreaseInterval && !lastChangeRaised_))
            return std::nullopt;
        encoderStep = scaleIndex_;
    }
    const double scale = kScaleSteps[std::max(encoderStep, linkScaleStep(target))];
    if (target == current_.targetBitrateBps && scale == current_.scale) {
        // Only the encoder's wish moved, and the link's scale covers it.
        scaleIndex_ = encoderStep;
        return std::nullopt;
    }
    if (scale != current_.scale) {
        // A new scale gives the encoder a new measure of its load.
        overuseSince_.reset();
        underuseSince_.reset();
    }
    lastChangeRaised_ = target > current_.targetBitrateBps;
    current_ = {target, scale};
    if (target >= ceilingBps_) ramping_ = false;
    scaleIndex_ = encoderStep;
    lastChange_ = now;
    linkCalmSince_ = now;
    return current_;
}

} // namespace pravex

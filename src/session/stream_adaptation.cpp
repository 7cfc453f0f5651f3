#include "session/stream_adaptation.hpp"

#include <algorithm>
#include <iterator>

namespace pravex {

void StreamAdaptation::reset(std::int64_t ceilingBps, AdaptationClock::time_point now, std::int64_t startBps) {
    ceilingBps_ = std::max<std::int64_t>(ceilingBps, kMinimumBps);
    const std::int64_t start = std::clamp(startBps, kMinimumBps, ceilingBps_);
    linkScaleIndex_ = linkScaleStep(start);
    current_ = {start, kScaleSteps[linkScaleIndex_]};
    ramping_ = start < ceilingBps_;
    stillSince_.reset();
    queuedAtBps_ = 0;
    scaleIndex_ = 0;
    lastChange_.reset();
    lastChangeRaised_ = false;
    linkCalmSince_ = now;
    overuseSince_.reset();
    underuseSince_.reset();
}

std::int64_t StreamAdaptation::linkTarget(const LinkSample& link, AdaptationClock::time_point now) {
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
        queuedAtBps_ = static_cast<std::int64_t>(carried);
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
    if (ramping_) return climb(link, now);
    // A link that carries next to nothing (a still screen) says nothing
    // about a higher rate: calm counts only while the stream uses the link.
    if (static_cast<double>(link.deliveryRateBps) <
        static_cast<double>(current_.targetBitrateBps) * kLeastUseForProbe) {
        linkCalmSince_ = now;
        return current_.targetBitrateBps;
    }
    if (current_.targetBitrateBps < ceilingBps_ && now - linkCalmSince_ >= kLinkCalmBeforeProbe) {
        // Near the rate at which the link last queued, in small steps; well
        // past it, that queue is history.
        const auto target = static_cast<double>(current_.targetBitrateBps);
        const auto queuedAt = static_cast<double>(queuedAtBps_);
        const bool nearQueue = target * kProbeFactor > queuedAt && target < queuedAt * kProbeFactor;
        const double factor = nearQueue ? kProbeNearQueue : kProbeFactor;
        return std::min(static_cast<std::int64_t>(target * factor), ceilingBps_);
    }
    return current_.targetBitrateBps;
}

std::int64_t StreamAdaptation::climb(const LinkSample& link, AdaptationClock::time_point now) {
    const auto target = static_cast<double>(current_.targetBitrateBps);
    const auto delivery = static_cast<double>(link.deliveryRateBps);
    // The round trip is smoothed and lags a queue that builds; the bytes
    // not yet acknowledged, at what the link carries on average, do not.
    const auto average = static_cast<double>(link.averageRateBps > 0 ? link.averageRateBps : link.deliveryRateBps);
    const double unacknowledgedBits = static_cast<double>(link.unacknowledgedBytes) * 8.0;
    if (link.queueDelay > kRampQueueDelay ||
        (average > 0 && unacknowledgedBits > average * std::chrono::duration<double>(kRampQueueDelay).count())) {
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
        // A picture that fills its rate (the encoder keeps under a rate it
        // is held to: a fraction of it is full) climbs by a quarter, or as
        // far as kClimbAhead of what the link carried where that is more.
        // One that does not may grow instead (picturesCanGrow).
        stillSince_.reset();
        if (average < target * kFilledShare) return current_.targetBitrateBps;
        climbed = std::min(climbed, static_cast<std::int64_t>(std::max(target * kLeastClimb, average * kClimbAhead)));
    }
    return std::min(climbed, ceilingBps_);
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
        const std::size_t at = std::max(scaleIndex_, linkScaleIndex_);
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

bool StreamAdaptation::picturesCanGrow(const LinkSample& link, bool encoderKeepsUp) const {
    // A picture that leaves its rate unused while climbing: the link carried
    // all of it, so a larger one within the same rate is safe to try, and
    // the climb learns more of the link from a picture that fills it. Not
    // while the encoder is behind: a larger picture would put it further
    // behind.
    const auto target = static_cast<double>(current_.targetBitrateBps);
    const auto carried = static_cast<double>(link.averageRateBps > 0 ? link.averageRateBps : link.deliveryRateBps);
    // One step beyond what the rate allows, at most: further, the picture
    // is all blocks.
    return ramping_ && encoderKeepsUp && linkScaleIndex_ > scaleIndex_ &&
           linkScaleIndex_ >= linkScaleStep(current_.targetBitrateBps) && link.queueDelay <= kRampQueueDelay &&
           carried >= target * kLeastUseForProbe && carried < target * kFilledShare;
}

std::optional<StreamSettings> StreamAdaptation::evaluate(const LinkSample& link, const EncoderLoadSample& encoder,
                                                         bool encoderReady, AdaptationClock::time_point now) {
    const bool encoderKeepsUp = usage(encoder) <= kOveruse;
    const std::int64_t target = linkTarget(link, now);
    std::size_t encoderStep = scaleStep(encoder, now);
    // The link's scale follows the target, except that a climb never makes
    // the picture smaller and may make it larger within the same rate.
    std::size_t linkStep = linkScaleStep(target);
    if (ramping_) {
        linkStep = std::min(linkStep, linkScaleIndex_);
        if (target == current_.targetBitrateBps && picturesCanGrow(link, encoderKeepsUp))
            linkStep = linkScaleIndex_ - 1;
    }
    if (target == current_.targetBitrateBps && encoderStep == scaleIndex_ && linkStep == linkScaleIndex_)
        return std::nullopt;
    if (!encoderReady) return std::nullopt;
    const bool climbing = ramping_ && (target > current_.targetBitrateBps || linkStep < linkScaleIndex_);
    if (lastChange_ && now - *lastChange_ < kMinimumChangeInterval && !climbing) {
        // Within the interval only a queueing link may bring the rate
        // down (and the scale with it), at once after a rise that
        // overshot; the encoder's step waits.
        if (target >= current_.targetBitrateBps ||
            (now - *lastChange_ < kMinimumDecreaseInterval && !lastChangeRaised_))
            return std::nullopt;
        encoderStep = scaleIndex_;
    }
    const double scale = kScaleSteps[std::max(encoderStep, linkStep)];
    if (target == current_.targetBitrateBps && scale == current_.scale) {
        // Only the encoder's wish or the link's moved, and the other covers it.
        scaleIndex_ = encoderStep;
        linkScaleIndex_ = linkStep;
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
    linkScaleIndex_ = linkStep;
    lastChange_ = now;
    linkCalmSince_ = now;
    return current_;
}

} // namespace pravex

#include "session/stream_adaptation.hpp"

#include <algorithm>
#include <iterator>

namespace pravex {

void StreamAdaptation::reset(std::int64_t ceilingBps, AdaptationClock::time_point now) {
    ceilingBps_ = std::max<std::int64_t>(ceilingBps, kMinimumBps);
    current_ = {ceilingBps_, kScaleSteps[0]};
    scaleIndex_ = 0;
    lastChange_ = now;
    linkCalmSince_ = now;
    overuseSince_.reset();
    underuseSince_.reset();
}

std::int64_t StreamAdaptation::linkTarget(const LinkSample& link, AdaptationClock::time_point now) {
    bool queued = link.framesDropped > 0;
    if (link.deliveryRateBps > 0) {
        const double queuedSeconds =
            static_cast<double>(link.unacknowledgedBytes) * 8.0 / static_cast<double>(link.deliveryRateBps);
        queued = queued || queuedSeconds > std::chrono::duration<double>(kQueuedTimeLimit).count();
    }
    if (queued) {
        linkCalmSince_ = now;
        if (link.deliveryRateBps == 0) return current_.targetBitrateBps;
        const auto share = static_cast<std::int64_t>(static_cast<double>(link.deliveryRateBps) * kShareOfDeliveryRate);
        // Only ever down while the link queues.
        return std::clamp(share, kMinimumBps, std::min(current_.targetBitrateBps, ceilingBps_));
    }
    if (current_.targetBitrateBps < ceilingBps_ && now - linkCalmSince_ >= kLinkCalmBeforeProbe) {
        const auto probed = static_cast<std::int64_t>(static_cast<double>(current_.targetBitrateBps) * kProbeFactor);
        return std::min(probed, ceilingBps_);
    }
    return current_.targetBitrateBps;
}

std::size_t StreamAdaptation::scaleStep(const EncoderLoadSample& encoder, AdaptationClock::time_point now) {
    if (encoder.frames == 0 || encoder.meanFrameIntervalMilliseconds <= 0) return scaleIndex_;
    const double usage = encoder.meanEncodeMilliseconds / encoder.meanFrameIntervalMilliseconds;
    if (usage > kOveruse) {
        underuseSince_.reset();
        if (!overuseSince_) overuseSince_ = now;
        if (now - *overuseSince_ >= kOveruseFor && scaleIndex_ + 1 < std::size(kScaleSteps)) return scaleIndex_ + 1;
    } else if (usage < kUnderuse) {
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
                                                         bool encoderEmpty, AdaptationClock::time_point now) {
    const std::int64_t target = linkTarget(link, now);
    const std::size_t step = scaleStep(encoder, now);
    if (target == current_.targetBitrateBps && step == scaleIndex_) return std::nullopt;
    if (now - lastChange_ < kMinimumChangeInterval || !encoderEmpty) return std::nullopt;
    current_ = {target, kScaleSteps[step]};
    scaleIndex_ = step;
    lastChange_ = now;
    // A new scale gives the encoder a new measure of its load.
    overuseSince_.reset();
    underuseSince_.reset();
    linkCalmSince_ = now;
    return current_;
}

} // namespace pravex

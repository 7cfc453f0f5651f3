/*
 * Keeps the latest durations of each frame stage in a ring per stage and condenses them into
 * median, 95th percentile and mean in milliseconds. Stage values serve as ring indexes, so they
 * must run from zero without gaps. Recording, resetting and summarizing take the same lock.
 */
#include "session/frame_stage_statistics.hpp"

#include <algorithm>

namespace pravex {

std::string_view frameStageName(FrameStage stage) {
    switch (stage) {
    case FrameStage::grab:
        return "grab";
    case FrameStage::conversion:
        return "conversion";
    case FrameStage::captureHandoff:
        return "captureHandoff";
    case FrameStage::encodeQueueWait:
        return "encodeQueueWait";
    case FrameStage::encode:
        return "encode";
    case FrameStage::sendQueueWait:
        return "sendQueueWait";
    }
    return "unknown";
}

// Derives five stages from neighbouring timestamps; sendQueueWait is not among them and has to
// come through record. The lock is taken per stage, so a summary may include only part of a frame.
void FrameStageStatistics::recordEncodedFrame(const FrameStageTimes& t) {
    auto span = [this](FrameStage stage, std::uint64_t from, std::uint64_t to) {
        // A zero end means the stage was not timed, and the order test keeps the unsigned
        // subtraction from wrapping.
        if (from != 0 && to != 0 && to >= from) record(stage, to - from);
    };
    span(FrameStage::grab, t.grabStartNanoseconds, t.grabEndNanoseconds);
    span(FrameStage::conversion, t.grabEndNanoseconds, t.convertEndNanoseconds);
    span(FrameStage::captureHandoff, t.convertEndNanoseconds, t.handedToEncoderNanoseconds);
    span(FrameStage::encodeQueueWait, t.handedToEncoderNanoseconds, t.encodeStartNanoseconds);
    span(FrameStage::encode, t.encodeStartNanoseconds, t.encodeEndNanoseconds);
}

void FrameStageStatistics::record(FrameStage stage, std::uint64_t nanoseconds) {
    std::lock_guard lock(mutex_);
    Ring& ring = rings_[static_cast<std::size_t>(stage)];
    // The count keeps growing past the window, so the remainder picks the oldest slot once the
    // ring is full.
    ring.values[ring.count % kWindowFrames] = nanoseconds;
    ++ring.count;
}

void FrameStageStatistics::reset() {
    std::lock_guard lock(mutex_);
    // Old values may stay, because summaries reads no further than the count.
    for (Ring& ring : rings_)
        ring.count = 0;
}

std::vector<FrameStageSummary> FrameStageStatistics::summaries() const {
    std::vector<FrameStageSummary> out;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kFrameStageCount; ++i) {
        const Ring& ring = rings_[i];
        const std::size_t n = std::min(ring.count, kWindowFrames);
        if (n == 0) continue;
        // Copied so that sorting leaves the ring's slot order intact.
        std::vector<std::uint64_t> values(ring.values.begin(), ring.values.begin() + static_cast<std::ptrdiff_t>(n));
        std::sort(values.begin(), values.end());
        // Nearest rank.
        auto at = [&](double p) {
            // With ten values, 0.50 gives 0.5 * 9 + 0.5 = 5, the sixth smallest, and 0.95 gives
            // 9.05, cut to 9, the largest.
            const auto rank = static_cast<std::size_t>(p * static_cast<double>(n - 1) + 0.5);
            return static_cast<double>(values[std::min(rank, n - 1)]) / 1e6;
        };
        double sum = 0;
        for (std::uint64_t v : values)
            sum += static_cast<double>(v);
        out.push_back({static_cast<FrameStage>(i), n, at(0.50), at(0.95), sum / static_cast<double>(n) / 1e6});
    }
    return out;
}

} // namespace pravex

#pragma once
// Where a frame's time goes on its way through the sender: how long the
// recent frames spent reading the screen, converting, being handed to the
// encoder, waiting for it, being encoded and waiting to be written to the
// socket. Keeps the last kWindowFrames durations of each stage; summaries
// give the median, the 95th percentile and the mean of those.
//
// Thread-safe: the encoder's output thread and the transport's queue record,
// the main queue takes summaries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "protocol/media_types.hpp"

namespace pravex {

enum class FrameStage : std::size_t {
    grab,            // reading the screen's pixels
    conversion,      // to the encoder's pixel format, pointer drawn in
    captureHandoff,  // from conversion to the encoder being offered the frame
    encodeQueueWait, // offered to the encoder until it began with the frame
    encode,          // inside the encoder
    sendQueueWait,   // handed to the stream transport until written to the socket
};
inline constexpr std::size_t kFrameStageCount = 6;

// "grab", "conversion", ... as used in the statistics JSON.
std::string_view frameStageName(FrameStage stage);

struct FrameStageSummary {
    FrameStage stage = FrameStage::grab;
    std::size_t frames = 0; // durations the figures are made of
    double p50Milliseconds = 0;
    double p95Milliseconds = 0;
    double meanMilliseconds = 0;

    friend bool operator==(const FrameStageSummary&, const FrameStageSummary&) = default;
};

class FrameStageStatistics {
public:
    static constexpr std::size_t kWindowFrames = 512;

    // The stages an encoded frame's times cover; a stage whose two ends
    // were not both timed, or run backwards, is left out.
    void recordEncodedFrame(const FrameStageTimes& times);
    void record(FrameStage stage, std::uint64_t nanoseconds);
    void reset();

    // Stages with at least one duration, in stage order.
    std::vector<FrameStageSummary> summaries() const;

private:
    struct Ring {
        std::array<std::uint64_t, kWindowFrames> values{};
        std::size_t count = 0; // total recorded; the last kWindowFrames are kept
    };
    mutable std::mutex mutex_;
    std::array<Ring, kFrameStageCount> rings_;
};

} // namespace pravex

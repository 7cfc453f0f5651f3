#pragma once
// Keeps the frames sent within a bit rate: a leaky bucket that fills with
// each encoded frame's bytes and drains at the target rate. While it holds
// more than kMostQueued of the target's time, captured frames are refused
// (capture offers the next picture later), so that on a slow link the frame
// rate gives way instead of a queue building up: a frame costs its payload,
// its header and parameter sets however small the picture, and at a few
// hundred kilobits sixty of those a second are more than the link carries.
//
// Threads: setTarget on the main queue, frameSent on the encoder's output
// thread, mayTakeFrame on the capture thread; all under one lock.

#include <cstdint>
#include <mutex>

namespace pravex {

class FrameRateBudget {
public:
    static constexpr std::uint64_t kMostQueuedNanoseconds = 100'000'000;

    // 0: no budget, every frame is taken.
    void setTarget(std::int64_t bitsPerSecond);
    void frameSent(std::uint64_t bytes, std::uint64_t nowNanoseconds);
    bool mayTakeFrame(std::uint64_t nowNanoseconds);

private:
    void drain(std::uint64_t nowNanoseconds);

    std::mutex mutex_;
    std::int64_t targetBps_ = 0;
    double levelBits_ = 0;
    std::uint64_t drainedAt_ = 0;
};

} // namespace pravex

#pragma once
// How many threads libx265 encodes on. Its pool (wavefront rows on every
// core) is the fastest while the cores are free: at 1920x1080 on two cores
// 47 frames a second against 31 on one thread. When other programs keep the
// cores busy it collapses: with a busy loop per core the pool managed one
// frame a second, one thread eleven. So the pool is used while the others
// leave it room, and one thread while they do not.
//
// X265ThreadingPolicy decides from how much CPU the other programs used, in
// cores, measured every kSampleInterval: one thread once they have used at
// least kBusyShare of the cores beyond the first for kBusyFor; the pool
// again once they have used at most kFreeShare for kFreeFor; never two
// changes within kMinimumHold (a change re-opens the encoder, which starts
// with a key frame). Leaving the pool is quick, as a pool that collapses
// sends next to nothing; coming back is slow, as the pool's gain is smaller.
// On one core there is nothing to share: one thread.
// Pure: the caller measures.
//
// CpuUseOfOthers measures: the machine's busy time less this process's,
// from /proc/stat and /proc/self/stat.

#include <chrono>
#include <cstdint>
#include <optional>

namespace pravex::ffmpeg {

class X265ThreadingPolicy {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kBusyShare = 0.75;
    static constexpr double kFreeShare = 0.4;
    static constexpr Clock::duration kSampleInterval = std::chrono::milliseconds(500);
    static constexpr Clock::duration kBusyFor = std::chrono::seconds(1);
    static constexpr Clock::duration kFreeFor = std::chrono::seconds(10);
    static constexpr Clock::duration kMinimumHold = std::chrono::seconds(10);

    explicit X265ThreadingPolicy(unsigned cores) : cores_(cores) {}

    // One measurement: the others used othersCores of the machine's cores
    // over the interval that ends at now.
    void update(double othersCores, Clock::time_point now);
    bool singleThreaded() const { return cores_ <= 1 || single_; }

private:
    const unsigned cores_;
    bool single_ = false;
    std::optional<Clock::time_point> busySince_;
    std::optional<Clock::time_point> freeSince_;
    std::optional<Clock::time_point> changedAt_;
};

class CpuUseOfOthers {
public:
    // The cores the other programs used since the previous call; nullopt on
    // the first call and when /proc cannot be read.
    std::optional<double> sample();

private:
    struct Reading {
        std::uint64_t machineBusy = 0; // clock ticks, every core
        std::uint64_t ownBusy = 0;     // clock ticks, every thread of ours
        std::chrono::steady_clock::time_point at;
    };
    static std::optional<Reading> read();
    std::optional<Reading> last_;
};

} // namespace pravex::ffmpeg

#pragma once
// What the receiver saw, for scripts and benchmarks: counters, first and
// last frame sizes, and capture-to-arrival latency percentiles. Lives on
// the receiver's io thread.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pointer/cursor_datagram.hpp"
#include "pointer/cursor_picture.hpp"

namespace pravex::receiver {

enum class ReceiverStatsError : std::int64_t { cannotOpen = 1, cannotWrite = 2, cannotRename = 3 };
constexpr std::string_view errorDomain(ReceiverStatsError) { return "ReceiverStats"; }

// Keeps a uniform sample of at most `capacity` values (reservoir sampling),
// so a long run cannot grow memory while short runs keep every value.
class LatencySamples {
public:
    explicit LatencySamples(std::size_t capacity = 1 << 18);
    void add(double milliseconds);
    std::uint64_t count() const { return count_; }
    // Nearest-rank percentile (p in 0..100) of the kept values; none when empty.
    std::optional<double> percentile(double p) const;
    std::optional<double> minimum() const;
    std::optional<double> maximum() const;
    std::optional<double> mean() const;

private:
    std::size_t capacity_;
    std::vector<double> values_;
    std::uint64_t count_ = 0;
    double sum_ = 0;
    std::optional<double> min_, max_;
    std::mt19937_64 random_{0x5eed};
};

struct ReceiverStats {
    std::uint64_t connections = 0;
    std::uint64_t hellosReceived = 0;
    std::uint64_t helloAcksSent = 0;
    std::uint64_t heartbeatsReceived = 0;
    std::uint64_t heartbeatsAnswered = 0;
    std::uint64_t heartbeatsSent = 0;
    std::uint64_t cursorStatesReceived = 0;
    std::uint64_t framesReceived = 0;
    std::uint64_t keyFramesReceived = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t videoPayloadBytesReceived = 0;
    std::uint64_t malformedRecords = 0;
    std::uint64_t unsupportedVersions = 0;
    std::uint64_t ignoredEnvelopes = 0;
    std::optional<std::int64_t> firstFrameWidth, firstFrameHeight;
    std::optional<std::int64_t> lastFrameWidth, lastFrameHeight;
    std::optional<bool> firstFrameIsKeyFrame;
    // When the last acceptance was sent (uptime), and how long after the
    // first acceptance the first frame arrived: how soon a new session shows
    // a picture.
    std::optional<std::uint64_t> lastHelloAckSentNanoseconds;
    std::optional<double> firstFrameAfterAckMilliseconds;
    std::optional<std::uint64_t> lastFrameIndex;
    bool decoderAvailable = false;
    std::uint64_t decodedFrames = 0;
    std::uint64_t decodeFailures = 0;
    std::uint64_t framesSkippedAwaitingKeyFrame = 0;
    std::uint64_t keyFrameRequestsSent = 0;
    std::vector<std::string> senderNames;
    LatencySamples captureToArrivalMilliseconds;
    ReceiverCursorStats cursor;
    CursorPictureStore cursorPicture;

    // Adds a name once, keeping the order of first appearance.
    void noteSenderName(const std::string& name);
    std::string toJSON() const;
};

// Writes through a temporary file and a rename, so a reader never sees a
// half-written document.
Status writeStatsFile(const ReceiverStats& stats, const std::string& path);

} // namespace pravex::receiver

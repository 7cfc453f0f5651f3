/*
 * Collects the receiver's counters and latency samples and renders them as one JSON document,
 * which writeStatsFile puts on disk. LatencySamples keeps count, sum, minimum and maximum over
 * every finite value added, but percentiles come from a bounded random sample. After a long run
 * the percentiles are therefore estimates while the other figures still cover everything.
 */
#include "statistics/receiver_stats.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pointer/cursor_datagram_json.hpp"
#include "pointer/cursor_picture_json.hpp"

namespace pravex::receiver {

// A capacity of 0 is raised to 1, so percentile has a value to return once anything was added.
LatencySamples::LatencySamples(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void LatencySamples::add(double milliseconds) {
    // One NaN or infinity would spoil the sum for good, so such values are not even counted.
    if (!std::isfinite(milliseconds)) return;
    ++count_;
    sum_ += milliseconds;
    min_ = min_ ? std::min(*min_, milliseconds) : milliseconds;
    max_ = max_ ? std::max(*max_, milliseconds) : milliseconds;
    if (values_.size() < capacity_) {
        values_.push_back(milliseconds);
        return;
    }
    // Once full, the n-th value stays with probability capacity / n. With capacity 100, the 400th
    // value draws a slot from 0 to 399 and is kept only if it is below 100, a chance of one in
    // four. count_ already includes the new value, which is why the range ends at count_ - 1.
    std::uniform_int_distribution<std::uint64_t> pick(0, count_ - 1);
    if (auto slot = pick(random_); slot < capacity_) values_[slot] = milliseconds;
}

// Sorts a copy on each call, so the cost grows with the kept values, and toJSON pays it twice.
std::optional<double> LatencySamples::percentile(double p) const {
    if (values_.empty()) return std::nullopt;
    std::vector<double> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    double clamped = std::clamp(p, 0.0, 100.0);
    // Ranks count from 1: for 10 values, p = 95 gives ceil(9.5) = 10 and so sorted[9], and p = 50
    // gives sorted[4]. p = 0 gives rank 0, which is mapped to the smallest value.
    auto rank = static_cast<std::size_t>(std::ceil(clamped / 100.0 * static_cast<double>(sorted.size())));
    return sorted[rank == 0 ? 0 : rank - 1];
}

std::optional<double> LatencySamples::minimum() const { return min_; }
std::optional<double> LatencySamples::maximum() const { return max_; }
// Divides by all values added, not by the number kept, because sum_ also covers those the sample
// dropped.
std::optional<double> LatencySamples::mean() const {
    if (count_ == 0) return std::nullopt;
    return sum_ / static_cast<double>(count_);
}

void ReceiverStats::noteSenderName(const std::string& name) {
    if (std::find(senderNames.begin(), senderNames.end(), name) == senderNames.end()) senderNames.push_back(name);
}

std::string ReceiverStats::toJSON() const {
    // Writes a missing value as null, so the key is present in every document and "not seen yet"
    // stays distinct from 0 or false.
    auto optional = [](const auto& value) -> nlohmann::json {
        if (!value) return nullptr;
        return *value;
    };
    nlohmann::json json = {
        {"connections", connections},
        {"hellosReceived", hellosReceived},
        {"helloAcksSent", helloAcksSent},
        {"heartbeatsReceived", heartbeatsReceived},
        {"heartbeatsAnswered", heartbeatsAnswered},
        {"heartbeatsSent", heartbeatsSent},
        {"cursorStatesReceived", cursorStatesReceived},
        {"framesReceived", framesReceived},
        {"keyFramesReceived", keyFramesReceived},
        {"bytesReceived", bytesReceived},
        {"videoPayloadBytesReceived", videoPayloadBytesReceived},
        {"malformedRecords", malformedRecords},
        {"unsupportedVersions", unsupportedVersions},
        {"ignoredEnvelopes", ignoredEnvelopes},
        {"firstFrameWidth", optional(firstFrameWidth)},
        {"firstFrameHeight", optional(firstFrameHeight)},
        {"lastFrameWidth", optional(lastFrameWidth)},
        {"lastFrameHeight", optional(lastFrameHeight)},
        {"firstFrameIsKeyFrame", optional(firstFrameIsKeyFrame)},
        {"firstFrameAfterAckMilliseconds", optional(firstFrameAfterAckMilliseconds)},
        {"lastFrameIndex", optional(lastFrameIndex)},
        {"decoderAvailable", decoderAvailable},
        {"decodedFrames", decodedFrames},
        {"decodeFailures", decodeFailures},
        {"framesSkippedAwaitingKeyFrame", framesSkippedAwaitingKeyFrame},
        {"keyFrameRequestsSent", keyFrameRequestsSent},
        {"latencySamples", captureToArrivalMilliseconds.count()},
        {"latencyP50Milliseconds", optional(captureToArrivalMilliseconds.percentile(50))},
        {"latencyP95Milliseconds", optional(captureToArrivalMilliseconds.percentile(95))},
        {"latencyMinMilliseconds", optional(captureToArrivalMilliseconds.minimum())},
        {"latencyMaxMilliseconds", optional(captureToArrivalMilliseconds.maximum())},
        {"latencyMeanMilliseconds", optional(captureToArrivalMilliseconds.mean())},
        {"senderNames", senderNames},
    };
    addCursorStatsJSON(json, cursor);
    addCursorPictureJSON(json, cursorPicture);
    // Sender names come from the network; replace invalid UTF-8 rather than fail.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status writeStatsFile(const ReceiverStats& stats, const std::string& path) {
    std::string text = stats.toJSON();
    text.push_back('\n');
    std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        return makeError(ReceiverStatsError::cannotOpen,
                         fmt::format("cannot write {}: {}", temporary, std::strerror(errno)));
    // A short write is not reported at once: the file has to be closed first, and the close can
    // itself fail while flushing. Either failure removes the temporary file and leaves the
    // document at path untouched.
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::remove(temporary.c_str());
        return makeError(ReceiverStatsError::cannotWrite, fmt::format("cannot write {}", temporary));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved because std::remove may overwrite errno before the message is built.
        int error = errno;
        std::remove(temporary.c_str());
        return makeError(ReceiverStatsError::cannotRename,
                         fmt::format("cannot rename {} to {}: {}", temporary, path, std::strerror(error)));
    }
    return Ok{};
}

} // namespace pravex::receiver

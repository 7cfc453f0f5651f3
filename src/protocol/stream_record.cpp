/*
 * Writes length-prefixed records and cuts them back out of buffered bytes by advancing a read
 * offset, leaving the consumed front in place until compaction.
 */
#include "protocol/stream_record.hpp"

namespace pravex {

Bytes lengthPrefixedRecord(std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    out.reserve(body.size() + 4);
    appendUInt32BE(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return Bytes(std::move(out));
}

StreamRecordCutter::Next StreamRecordCutter::next() {
    const std::size_t available = buffer_.size() - readOffset_;
    if (available < 4) return {};
    const std::uint32_t length = loadUInt32BE(buffer_.data() + readOffset_);
    // Tested before waiting for the body, so an oversized record is rejected on its four prefix
    // bytes alone.
    if (length > maxBodyBytes_) {
        reset();
        return {Outcome::tooLarge, {}, length};
    }
    // Subtracting is safe from underflow after the check above, whereas adding 4 to the 32-bit
    // length could wrap.
    if (available - 4 < length) return {};
    const std::span<const std::uint8_t> body(buffer_.data() + readOffset_ + 4, length);
    readOffset_ += 4 + std::size_t{length};
    return {Outcome::record, body, 0};
}

void StreamRecordCutter::compactIfConsumedAtLeast(std::size_t threshold) {
    if (readOffset_ == 0 || readOffset_ < threshold) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
    readOffset_ = 0;
}

void StreamRecordCutter::reset() {
    // Swapping with a temporary gives up the capacity, which clear() would keep.
    std::vector<std::uint8_t>().swap(buffer_);
    readOffset_ = 0;
}

} // namespace pravex

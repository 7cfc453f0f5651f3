/*
 * Cuts a byte stream into records, each a 4-byte big-endian length followed by that many body
 * bytes. Callers append what arrived and then call next until it returns an empty optional. An
 * oversized length is a lasting failure: record boundaries are lost, so later appends are ignored
 * and next repeats the error.
 */
#include "stream_record_reader.hpp"

#include <fmt/format.h>

namespace pravex::receiver {

StreamRecordReader::StreamRecordReader(std::uint32_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

void StreamRecordReader::append(std::span<const std::uint8_t> bytes) {
    if (failure_ || bytes.empty()) return;
    // Dropping consumed bytes before growing keeps the buffer at one
    // unfinished record instead of everything ever received.
    if (readOffset_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
        readOffset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Bytes>> StreamRecordReader::next() {
    if (failure_) return *failure_;
    std::size_t available = buffer_.size() - readOffset_;
    if (available < 4) return std::optional<Bytes>{};
    std::uint32_t length = loadUInt32BE(buffer_.data() + readOffset_);
    // Tested as soon as the length is readable, so an oversized body is never waited for.
    if (length > maxBodyBytes_) {
        failure_ = Error("StreamRecord", 1,
                         fmt::format("record length {} exceeds the limit of {} bytes", length, maxBodyBytes_),
                         {static_cast<std::int64_t>(length)});
        buffer_.clear();
        buffer_.shrink_to_fit();
        readOffset_ = 0;
        return *failure_;
    }
    // readOffset_ has not moved, so the next call reads the same length again with more bytes
    // behind it.
    if (available - 4 < length) return std::optional<Bytes>{};
    Bytes body(buffer_.data() + readOffset_ + 4, length);
    readOffset_ += 4 + std::size_t{length};
    if (readOffset_ == buffer_.size()) {
        buffer_.clear();
        readOffset_ = 0;
    }
    return std::optional<Bytes>(std::move(body));
}

} // namespace pravex::receiver

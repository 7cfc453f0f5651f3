/*
 * Turns received chunks into whole record bodies: append() adds bytes, and next() is called until
 * it gives an empty optional, which means that the rest of a record has yet to arrive.
 */
#include "network/stream_record_reader.hpp"

#include <fmt/format.h>

namespace pravex::receiver {

StreamRecordReader::StreamRecordReader(std::uint32_t maxBodyBytes)
    : maxBodyBytes_(maxBodyBytes), records_(maxBodyBytes) {}

void StreamRecordReader::append(std::span<const std::uint8_t> bytes) {
    if (failure_ || bytes.empty()) return;
    // Dropping consumed bytes before growing keeps the buffer at one
    // unfinished record instead of everything ever received.
    records_.compactIfConsumedAtLeast(1);
    records_.append(bytes);
}

Result<std::optional<Bytes>> StreamRecordReader::next() {
    // An oversized length is final: the failure is kept, append() then ignores input and each
    // later call returns the same error, since the next record's start can no longer be found.
    if (failure_) return *failure_;
    const StreamRecordCutter::Next next = records_.next();
    switch (next.outcome) {
    case StreamRecordCutter::Outcome::needMore:
        return std::optional<Bytes>{};
    case StreamRecordCutter::Outcome::tooLarge:
        failure_ = makeError(
            StreamRecordError::recordTooLarge,
            fmt::format("record length {} exceeds the limit of {} bytes", next.announcedLength, maxBodyBytes_),
            {static_cast<std::int64_t>(next.announcedLength)});
        return *failure_;
    case StreamRecordCutter::Outcome::record:
        break;
    }
    Bytes body(next.body.data(), next.body.size());
    // Done only after the body has been taken out of the buffer.
    if (records_.unreadByteCount() == 0) records_.reset();
    return std::optional<Bytes>(std::move(body));
}

} // namespace pravex::receiver

#pragma once
// Cuts the TCP byte stream into records: a 4-byte big-endian body length,
// then the body. Holds at most one unfinished record plus the bytes of the
// last append, so memory stays bounded by the record limit whatever the
// peer sends. Not thread-safe; owned by one connection.

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/binary_wire.hpp"
#include "protocol/stream_record.hpp"

namespace pravex::receiver {

enum class StreamRecordError : std::int64_t { recordTooLarge = 1 };
constexpr std::string_view errorDomain(StreamRecordError) { return "StreamRecord"; }

class StreamRecordReader {
public:
    explicit StreamRecordReader(std::uint32_t maxBodyBytes = kMaxStreamRecordBodyBytes);

    void append(std::span<const std::uint8_t> bytes);

    // The next complete body, or none while more bytes are needed. A length
    // over the limit is an error that sticks: the stream cannot be
    // resynchronised, so the caller closes the connection. The buffer is
    // released at that point.
    Result<std::optional<Bytes>> next();

    std::size_t bufferedBytes() const { return records_.unreadByteCount(); }
    std::size_t capacityBytes() const { return records_.capacityBytes(); }
    bool failed() const { return failure_.has_value(); }

private:
    std::uint32_t maxBodyBytes_;
    StreamRecordCutter records_;
    std::optional<Error> failure_;
};

} // namespace pravex::receiver

#pragma once
// The records of the TCP stream, in both directions: a 4-byte big-endian
// body length, then the body (at most kMaxStreamRecordBodyBytes). The one
// writer and the one reader of that framing; the sender's transport and the
// receiver each put their own policy (decoding, what a bad length means)
// on top of the reader.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/binary_wire.hpp"

namespace pravex {

// The body with its length prefix. The body must not be longer than the
// 32-bit length can say; callers check the record limit first.
Bytes lengthPrefixedRecord(std::span<const std::uint8_t> body);

// Cuts a byte stream into record bodies. Bytes already handed out stay at
// the front of the buffer until the owner compacts it, so that cutting a
// record costs no shifting. Not thread-safe.
class StreamRecordCutter {
public:
    enum class Outcome {
        record,   // body holds the next record's body
        needMore, // no complete record is buffered
        tooLarge, // the next record announces more than the limit; the
                  // buffer has been released, the stream cannot be resynchronised
    };
    struct Next {
        Outcome outcome = Outcome::needMore;
        // For record: valid until the next append, compact or reset.
        std::span<const std::uint8_t> body;
        // For tooLarge: the length that was announced.
        std::uint32_t announcedLength = 0;
    };

    explicit StreamRecordCutter(std::uint32_t maxBodyBytes = kMaxStreamRecordBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

    void append(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
    Next next();
    // Drops the bytes handed out so far once there are at least threshold of them.
    void compactIfConsumedAtLeast(std::size_t threshold);
    // Forgets everything buffered and releases the memory.
    void reset();

    // Bytes held, handed-out front included; its start within them.
    std::size_t bufferedByteCount() const { return buffer_.size(); }
    std::size_t readOffset() const { return readOffset_; }
    std::size_t unreadByteCount() const { return buffer_.size() - readOffset_; }
    std::size_t capacityBytes() const { return buffer_.capacity(); }

private:
    std::uint32_t maxBodyBytes_;
    std::vector<std::uint8_t> buffer_;
    std::size_t readOffset_ = 0;
};

} // namespace pravex

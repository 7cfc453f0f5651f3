#pragma once
// Cuts the receiver's byte stream into records (a 4-byte big-endian body
// length, then the body) and decodes each body as a NetworkEnvelope.
// Consumed bytes stay at the front of the buffer until 1 MiB of them has
// gathered, so a record costs no shifting of the buffer. A record announcing
// more than 128 MiB discards everything buffered, which bounds the buffer at
// one largest record plus one chunk plus the consumed front.
//
// Used on the transport's queue; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/error.hpp"
#include "protocol/network_protocol.hpp"
#include "protocol/stream_record.hpp"

namespace pravex {

class StreamRecordReader {
public:
    static constexpr std::size_t kCompactionThreshold = 1'048'576;

    // Receives each outcome in stream order: an envelope of the current
    // protocol version, or the error for a record that was skipped (a
    // decoding error, an unsupported version) or for a length over the limit.
    // It must not call back into this reader.
    using Sink = std::function<void(Result<NetworkEnvelope>)>;

    void append(std::span<const std::uint8_t> chunk);
    // Delivers every complete record buffered; stops at an incomplete one.
    void drain(const Sink& sink);
    // Forgets everything buffered and releases the memory.
    void reset();

    // Bytes held, consumed front included.
    std::size_t bufferedByteCount() const { return records_.bufferedByteCount(); }
    std::size_t readOffset() const { return records_.readOffset(); }

private:
    StreamRecordCutter records_;
};

} // namespace pravex

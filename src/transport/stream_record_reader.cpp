/*
 * Buffers chunks of the byte stream and passes a sink one envelope or error per record. append()
 * only stores; drain() then loops until the cutter needs more bytes or reports an oversized
 * record.
 */
#include "transport/stream_record_reader.hpp"

#include "transport/transport_service.hpp"

namespace pravex {

void StreamRecordReader::append(std::span<const std::uint8_t> chunk) { records_.append(chunk); }

void StreamRecordReader::reset() { records_.reset(); }

void StreamRecordReader::drain(const Sink& sink) {
    for (;;) {
        const StreamRecordCutter::Next next = records_.next();
        if (next.outcome == StreamRecordCutter::Outcome::needMore) return;
        if (next.outcome == StreamRecordCutter::Outcome::tooLarge) {
            sink(makeError(TransportServiceError::messageTooLarge));
            return;
        }
        Result<NetworkEnvelope> decoded = decodeNetworkEnvelope(next.body);
        // Done after decoding, because compaction shifts the buffered bytes.
        records_.compactIfConsumedAtLeast(kCompactionThreshold);
        if (!decoded) {
            // An error here does not end the loop, so the records behind a bad one are still
            // delivered.
            sink(decoded.error());
        } else if (decoded->version != NetworkProtocol::kProtocolVersion) {
            sink(NetworkProtocol::unsupportedVersion(decoded->version, NetworkProtocol::kProtocolVersion));
        } else {
            sink(std::move(decoded));
        }
    }
}

} // namespace pravex

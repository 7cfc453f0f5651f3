#include "transport/stream_record_reader.hpp"

#include "protocol/binary_wire.hpp"
#include "transport/transport_service.hpp"

namespace pravex {

void StreamRecordReader::append(std::span<const std::uint8_t> chunk) {
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

void StreamRecordReader::reset() {
    std::vector<std::uint8_t>().swap(buffer_);
    readOffset_ = 0;
}

void StreamRecordReader::drain(const Sink& sink) {
    for (;;) {
        const std::size_t available = buffer_.size() - readOffset_;
        if (available < 4) return;
        const std::uint32_t length =
            *TransportService::readUInt32BigEndian(buffer_, static_cast<std::int64_t>(readOffset_));
        if (length > kMaxStreamRecordBodyBytes) {
            reset();
            sink(makeError(TransportServiceError::messageTooLarge));
            return;
        }
        if (available < std::size_t{length} + 4) return;

        const std::span<const std::uint8_t> body(buffer_.data() + readOffset_ + 4, length);
        Result<NetworkEnvelope> decoded = decodeNetworkEnvelope(body);
        readOffset_ += std::size_t{length} + 4;
        if (readOffset_ >= kCompactionThreshold) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
            readOffset_ = 0;
        }

        if (!decoded) {
            sink(decoded.error());
        } else if (decoded->version != NetworkProtocol::kProtocolVersion) {
            sink(NetworkProtocol::unsupportedVersion(decoded->version, NetworkProtocol::kProtocolVersion));
        } else {
            sink(std::move(decoded));
        }
    }
}

} // namespace pravex

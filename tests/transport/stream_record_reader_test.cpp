/*
 * Checks how StreamRecordReader turns a byte stream into envelopes, where a record is a four-byte
 * big-endian length followed by a JSON body. The helpers build such records, feed() appends them
 * in chunks and drains after each one, and Outcomes keeps the envelopes and errors in the order
 * the sink received them. The cases cover records split across chunks, bad bodies that must not
 * stop the stream, lengths at and just over the limit, and the point where consumed bytes are
 * removed from the buffer. Two last tests cover the length-prefix helpers of TransportService.
 */
#include "transport/stream_record_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/binary_wire.hpp"
#include "transport/transport_service.hpp"

namespace pravex {
namespace {

// Puts the body's byte count before the body as four big-endian bytes; an empty body gives just
// four zero bytes.
std::vector<std::uint8_t> record(std::string_view body) {
    std::vector<std::uint8_t> out;
    out.reserve(body.size() + 4);
    appendUInt32BE(out, static_cast<std::uint32_t>(body.size()));
    for (char c : body)
        out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

std::string envelopeJSON(std::uint64_t sequenceNumber, std::uint16_t version = 2) {
    NetworkEnvelope e;
    e.version = version;
    e.type = NetworkProtocol::MessageType::heartbeat;
    e.sequenceNumber = sequenceNumber;
    e.payload = Bytes::copyOf(R"({"transmitTimestampNanoseconds":7})");
    return encodeJSON(e).value().str();
}

std::vector<std::uint8_t> envelopeRecord(std::uint64_t sequenceNumber, std::uint16_t version = 2) {
    return record(envelopeJSON(sequenceNumber, version));
}

// The envelope JSON padded with trailing spaces to exactly `size` bytes.
std::string paddedEnvelopeJSON(std::uint64_t sequenceNumber, std::size_t size) {
    std::string json = envelopeJSON(sequenceNumber);
    // resize() would also cut the text if size were below the JSON's own length, so callers pass
    // sizes far above it. JSON allows trailing whitespace, so the padded text still decodes.
    json.resize(size, ' ');
    return json;
}

struct Outcomes {
    std::vector<std::uint64_t> sequenceNumbers;
    std::vector<Error> errors;
    // "e<seq>" per envelope, "x" per error, in delivery order.
    std::string order;

    StreamRecordReader::Sink sink() {
        // The sink keeps a pointer to this Outcomes, which must therefore outlive the drain() it
        // is passed to.
        return [this](Result<NetworkEnvelope> outcome) {
            if (outcome) {
                sequenceNumbers.push_back(outcome->sequenceNumber);
                order += "e" + std::to_string(outcome->sequenceNumber) + " ";
            } else {
                errors.push_back(outcome.error());
                order += "x ";
            }
        };
    }
};

// chunkSize must be above 0 or the loop would not advance. The last chunk may be shorter: 10 bytes
// in chunks of 3 arrive as 3, 3, 3 and 1.
void feed(StreamRecordReader& reader, Outcomes& outcomes, std::span<const std::uint8_t> bytes, std::size_t chunkSize) {
    for (std::size_t i = 0; i < bytes.size(); i += chunkSize) {
        reader.append(bytes.subspan(i, std::min(chunkSize, bytes.size() - i)));
        reader.drain(outcomes.sink());
    }
}

TEST(StreamRecordReader, DeliversEnvelopesWholeAndInOrderWhateverTheChunking) {
    std::vector<std::uint8_t> stream;
    for (std::uint64_t seq = 1; seq <= 5; ++seq) {
        auto r = envelopeRecord(seq);
        stream.insert(stream.end(), r.begin(), r.end());
    }
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(chunk);
        StreamRecordReader reader;
        Outcomes outcomes;
        feed(reader, outcomes, stream, chunk);
        EXPECT_EQ(outcomes.sequenceNumbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
        EXPECT_TRUE(outcomes.errors.empty());
        // Consumed bytes may still sit in the buffer until it is compacted, so unread data is the
        // buffered count less the read offset.
        EXPECT_EQ(reader.bufferedByteCount() - reader.readOffset(), 0u);
    }
}

TEST(StreamRecordReader, WaitsForTheRestOfARecord) {
    auto r = envelopeRecord(1);
    StreamRecordReader reader;
    Outcomes outcomes;
    reader.append(std::span(r).first(r.size() - 1));
    reader.drain(outcomes.sink());
    EXPECT_TRUE(outcomes.order.empty());
    reader.append(std::span(r).last(1));
    reader.drain(outcomes.sink());
    EXPECT_EQ(outcomes.order, "e1 ");
}

TEST(StreamRecordReader, PassesOverABadRecordAndDeliversTheNext) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bad;
        std::string_view domain;
    };
    // Every bad record has a correct length prefix, so the reader can find the start of the next
    // one whatever is wrong with the body.
    const Case cases[] = {
        {"version 1", envelopeRecord(1, 1), NetworkProtocol::kProtocolErrorDomain},
        {"not JSON", record("QVVF\0garbage"), kDecodingErrorDomain},
        {"missing key", record(R"({"version":2,"type":3,"payload":"e30="})"), kDecodingErrorDomain},
        {"type 7", record(R"({"version":2,"type":7,"sequenceNumber":1,"payload":"e30="})"), kDecodingErrorDomain},
        {"empty body", record(""), kDecodingErrorDomain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> stream = c.bad;
        auto next = envelopeRecord(2);
        stream.insert(stream.end(), next.begin(), next.end());
        StreamRecordReader reader;
        Outcomes outcomes;
        feed(reader, outcomes, stream, stream.size());
        EXPECT_EQ(outcomes.order, "x e2 ");
        ASSERT_EQ(outcomes.errors.size(), 1u);
        EXPECT_EQ(outcomes.errors[0].domain(), c.domain);
    }
}

TEST(StreamRecordReader, ReportsAnUnsupportedVersionWithTheVersionsRead) {
    StreamRecordReader reader;
    Outcomes outcomes;
    auto r = envelopeRecord(1, 1);
    feed(reader, outcomes, r, r.size());
    ASSERT_EQ(outcomes.errors.size(), 1u);
    EXPECT_EQ(outcomes.errors[0], NetworkProtocol::unsupportedVersion(1, 2));
}

TEST(StreamRecordReader, DiscardsTheBufferWhenALengthIsOverTheLimit) {
    StreamRecordReader reader;
    Outcomes outcomes;
    std::vector<std::uint8_t> stream;
    appendUInt32BE(stream, kMaxStreamRecordBodyBytes + 1);
    // 100 bytes follow a prefix that announces more than the limit, so the error has to come from
    // the length alone, without waiting for the body.
    stream.insert(stream.end(), 100, '{');
    feed(reader, outcomes, stream, stream.size());
    ASSERT_EQ(outcomes.errors.size(), 1u);
    EXPECT_EQ(outcomes.errors[0], makeError(TransportServiceError::messageTooLarge));
    EXPECT_EQ(reader.bufferedByteCount(), 0u);
    EXPECT_EQ(reader.readOffset(), 0u);

    // What arrives afterwards is read from a clean start.
    auto next = envelopeRecord(9);
    // Chunks of 5 bytes bring the prefix and one body byte first; a leftover '{' from the dropped
    // data would shift the prefix and spoil this record.
    feed(reader, outcomes, next, 5);
    EXPECT_EQ(outcomes.order, "x e9 ");
}

TEST(StreamRecordReader, AcceptsARecordOfExactlyTheLimitOnceComplete) {
    const std::string body = paddedEnvelopeJSON(42, kMaxStreamRecordBodyBytes);
    std::vector<std::uint8_t> prefix;
    appendUInt32BE(prefix, kMaxStreamRecordBodyBytes);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());

    StreamRecordReader reader;
    Outcomes outcomes;
    reader.append(prefix);
    constexpr std::size_t kChunk = 2'097'152;
    // Sends everything but the last byte: with a limit of 134,217,728 bytes this makes 64 chunks,
    // the last one byte short of 2,097,152.
    for (std::size_t i = 0; i + 1 < body.size(); i += kChunk) {
        reader.append(std::span(bytes + i, std::min(kChunk, body.size() - 1 - i)));
        reader.drain(outcomes.sink());
    }
    EXPECT_TRUE(outcomes.order.empty()) << "delivered before the last byte";
    reader.append(std::span(bytes + body.size() - 1, 1));
    reader.drain(outcomes.sink());
    EXPECT_EQ(outcomes.order, "e42 ");
}

TEST(StreamRecordReader, CompactsOnceAMebibyteHasBeenConsumed) {
    // Records of 300,000 bytes: the fourth takes the read offset past 1 MiB.
    const std::size_t bodySize = 300'000;
    StreamRecordReader reader;
    Outcomes outcomes;
    std::vector<std::size_t> offsets;
    for (std::uint64_t seq = 1; seq <= 4; ++seq) {
        auto r = record(paddedEnvelopeJSON(seq, bodySize));
        // Half of the next record arrives with this one, so the compaction must keep it.
        auto next = record(paddedEnvelopeJSON(seq + 1, bodySize));
        // The later records have already arrived in two halves during the previous pass; appending
        // them here again would duplicate them.
        if (seq == 1) reader.append(r);
        reader.append(std::span(next).first(next.size() / 2));
        reader.drain(outcomes.sink());
        offsets.push_back(reader.readOffset());
        reader.append(std::span(next).subspan(next.size() / 2));
    }
    const std::size_t recordSize = bodySize + 4;
    // Three records consume 900,012 bytes, below 1,048,576, so the offset just grows; the fourth
    // brings it to 1,200,016 and compaction sets it back to 0.
    EXPECT_EQ(offsets, (std::vector<std::size_t>{recordSize, 2 * recordSize, 3 * recordSize, 0}));
    // After compaction only the unconsumed bytes remain: the whole fifth record.
    EXPECT_EQ(reader.bufferedByteCount(), recordSize);
    reader.drain(outcomes.sink());
    EXPECT_EQ(outcomes.sequenceNumbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(TransportSupport, ReadUInt32BigEndianRefusesOffsetsOutsideTheData) {
    const std::uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(TransportService::readUInt32BigEndian(data, 0), 0x01020304u);
    EXPECT_EQ(TransportService::readUInt32BigEndian(data, 1), 0x02030405u);
    // Four bytes from offset 2 would end one byte past the five available. INT64_MAX below covers
    // an offset where adding 4 would overflow.
    EXPECT_EQ(TransportService::readUInt32BigEndian(data, 2), std::nullopt);
    EXPECT_EQ(TransportService::readUInt32BigEndian(data, -1), std::nullopt);
    EXPECT_EQ(TransportService::readUInt32BigEndian(data, INT64_MAX), std::nullopt);
}

TEST(TransportSupport, WrapLengthPrefixPutsTheBigEndianLengthFirst) {
    Bytes wrapped = TransportService::wrapLengthPrefix(Bytes::copyOf("abc"));
    // The view needs its explicit length of 7 because the text starts with NUL bytes, and the
    // literal is split because \x03abc would be read as one hex escape.
    EXPECT_EQ(wrapped, Bytes::copyOf(std::string_view("\0\0\0\x03"
                                                      "abc",
                                                      7)));
    EXPECT_EQ(TransportService::wrapLengthPrefix(Bytes()).size(), 4u);
}

} // namespace
} // namespace pravex

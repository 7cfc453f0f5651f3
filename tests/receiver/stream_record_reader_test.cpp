/*
 * Checks how length-prefixed records are cut out of a byte stream that arrives in pieces of any
 * size. A test wraps bodies with record(), feeds the bytes to append() and takes bodies out
 * through next(), directly or with drain(). The tests rely on next() telling three things apart:
 * an error, an empty optional while a record is incomplete, and a body, which may itself be empty.
 * An error is final for the reader.
 */
#include "network/stream_record_reader.hpp"
#include "protocol/stream_record.hpp"

#include "network/receiver_messages.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pravex::receiver {
namespace {

std::vector<std::uint8_t> record(std::string_view body) {
    Bytes wrapped = lengthPrefixedRecord(Bytes::copyOf(body).span());
    return std::vector<std::uint8_t>(wrapped.begin(), wrapped.end());
}

// Stops at an error as well as at an incomplete record, so a caller that must tell them apart has
// to ask the reader. An empty body is a present value and does not end the loop.
std::vector<std::string> drain(StreamRecordReader& reader) {
    std::vector<std::string> bodies;
    while (true) {
        auto next = reader.next();
        if (!next || !*next) break;
        bodies.push_back((*next)->str());
    }
    return bodies;
}

TEST(StreamRecordReader, DeliversRecordsWholeAndInOrderWhateverTheChunking) {
    // The length 12 is given because the literal holds a NUL, where a plain conversion would stop
    // after four characters.
    const std::vector<std::string> bodies = {"{\"a\":1}", "", std::string("QVVF\0 binary", 12), std::string(3000, 'x'),
                                             "{}"};
    std::vector<std::uint8_t> stream;
    for (const auto& body : bodies) {
        auto r = record(body);
        stream.insert(stream.end(), r.begin(), r.end());
    }
    // Chunks of 1 and 3 split the four-byte length itself, 4 ends right after the first one, and
    // the last size delivers everything in one append.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{7},
                              std::size_t{1000}, stream.size()}) {
        SCOPED_TRACE(chunk);
        StreamRecordReader reader;
        std::vector<std::string> seen;
        for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
            std::size_t n = std::min(chunk, stream.size() - offset);
            reader.append(std::span<const std::uint8_t>(stream.data() + offset, n));
            auto got = drain(reader);
            seen.insert(seen.end(), got.begin(), got.end());
        }
        EXPECT_EQ(seen, bodies);
        EXPECT_EQ(reader.bufferedBytes(), 0u);
    }
}

TEST(StreamRecordReader, AcceptsTheLimitAndRefusesOneByteMoreForGood) {
    StreamRecordReader atLimit(16);
    // The limit counts the body alone: with its prefix this record is 20 bytes long and still
    // passes.
    atLimit.append(record(std::string(16, 'a')));
    auto body = atLimit.next();
    ASSERT_TRUE(body.ok());
    ASSERT_TRUE(body->has_value());
    EXPECT_EQ((*body)->size(), 16u);

    StreamRecordReader overLimit(16);
    auto tooLong = record(std::string(17, 'a'));
    overLimit.append(tooLong);
    auto refused = overLimit.next();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().description().find("17"), std::string::npos);
    EXPECT_TRUE(overLimit.failed());
    EXPECT_EQ(overLimit.bufferedBytes(), 0u);
    // Nothing after an unreadable length can be trusted, even a valid record.
    overLimit.append(record("{}"));
    EXPECT_FALSE(overLimit.next().ok());
}

TEST(StreamRecordReader, RefusesAnOversizedLengthBeforeItsBodyArrives) {
    StreamRecordReader reader; // the real 128 MiB limit
    std::vector<std::uint8_t> prefix;
    // Just the four length bytes are sent, so the refusal has to come from the announced length.
    appendUInt32BE(prefix, kMaxStreamRecordBodyBytes + 1);
    reader.append(prefix);
    auto result = reader.next();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().values(), std::vector<std::int64_t>{kMaxStreamRecordBodyBytes + 1});
    // The announced size must not lead to an allocation.
    EXPECT_LT(reader.capacityBytes(), 1024u);
}

TEST(StreamRecordReader, GarbageNeitherCrashesNorGrowsBeyondOneRecord) {
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        StreamRecordReader reader(4096);
        std::vector<std::uint8_t> chunk(512);
        // The first chunk of a round starts with a length of at most 255, so one record completes
        // before random lengths take over.
        for (int i = 0; i < 200 && !reader.failed(); ++i) {
            for (auto& byte : chunk)
                byte = static_cast<std::uint8_t>(random());
            // Small lengths now and then so that some records complete.
            if (i % 3 == 0) chunk[0] = chunk[1] = chunk[2] = 0;
            reader.append(chunk);
            while (true) {
                auto next = reader.next();
                if (!next || !*next) break;
                EXPECT_LE((*next)->size(), 4096u);
            }
            // After draining, at most one unfinished record remains; the chunk size is slack.
            EXPECT_LE(reader.bufferedBytes(), 4096u + 4 + chunk.size());
        }
    }
}

} // namespace
} // namespace pravex::receiver

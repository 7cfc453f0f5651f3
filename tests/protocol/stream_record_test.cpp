/*
 * Checks both directions of a byte-stream framing in which a four-byte big-endian length precedes
 * each body. One test fixes the bytes the writer produces; the others append pieces to a cutter
 * and call next() until it stops returning records. They cover arbitrary splits, the body size
 * limit, and when consumed bytes are removed from the buffer.
 */
#include "protocol/stream_record.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pravex {
namespace {

// Takes its length from the view, so zero bytes inside a std::string survive; a bare literal would
// end at its first zero.
std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(LengthPrefixedRecord, IsTheBigEndianLengthThenTheBody) {
    // The explicit size 7 is needed because the text starts with zero bytes.
    EXPECT_EQ(lengthPrefixedRecord(bytesOf("abc")).str(), std::string("\0\0\0\3abc", 7));
    EXPECT_EQ(lengthPrefixedRecord({}).str(), std::string("\0\0\0\0", 4));
}

// The stream fed in the given pieces yields these bodies, then this outcome.
TEST(StreamRecordCutter, CutsBodiesWhateverThePiecesAndStopsAtTheLimit) {
    using Outcome = StreamRecordCutter::Outcome;
    // Three records of 4 + 2, 4 + 0 and 4 + 3 bytes, 17 in all. The empty one must come out as a
    // record, not as a request for more data.
    const std::string two = std::string("\0\0\0\2hi\0\0\0\0\0\0\0\3abc", 17);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> bodies;
        Outcome last;
        // Small enough to test both sides: a body of 8 passes, 9 is refused. The last row
        // overrides it and is refused on its length bytes alone.
        std::uint32_t limit = 8;
    };
    const Case cases[] = {
        {"all at once", {two}, {"hi", "", "abc"}, Outcome::needMore},
        {"byte by byte",
         [&] {
             std::vector<std::string> v;
             for (char c : two)
                 v.emplace_back(1, c);
             return v;
         }(),
         {"hi", "", "abc"},
         Outcome::needMore},
        {"length split", {std::string("\0\0", 2), std::string("\0\2h", 3)}, {}, Outcome::needMore},
        {"exactly the limit", {std::string("\0\0\0\x08", 4) + "12345678"}, {"12345678"}, Outcome::needMore},
        {"over the limit", {std::string("\0\0\0\2ok\0\0\0\x09", 10) + "123456789"}, {"ok"}, Outcome::tooLarge},
        {"largest length", {std::string("\xff\xff\xff\xff", 4)}, {}, Outcome::tooLarge, kMaxStreamRecordBodyBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRecordCutter cutter(c.limit);
        std::vector<std::string> bodies;
        // Declared outside the loop so the outcome that ended the last drain can be checked
        // afterwards.
        StreamRecordCutter::Next next;
        for (const auto& piece : c.pieces) {
            cutter.append(bytesOf(piece));
            // Drains after every piece, since one piece may complete several records or none.
            while ((next = cutter.next()).outcome == Outcome::record)
                bodies.emplace_back(next.body.begin(), next.body.end());
        }
        EXPECT_EQ(bodies, c.bodies);
        EXPECT_EQ(next.outcome, c.last);
        if (c.last == Outcome::tooLarge) {
            // Refusal also discards the bytes already appended, here including the nine of the
            // oversized body.
            EXPECT_EQ(cutter.bufferedByteCount(), 0u);
        }
    }
}

TEST(StreamRecordCutter, CompactsOnlyOnceEnoughHasBeenConsumed) {
    StreamRecordCutter cutter;
    // Two records of 5 bytes each, then half of a third length.
    cutter.append(bytesOf(std::string("\0\0\0\1a\0\0\0\1b\0\0", 12)));
    ASSERT_EQ(cutter.next().outcome, StreamRecordCutter::Outcome::record);
    // Only 5 bytes are consumed, below the threshold of 6, so the read offset stays.
    cutter.compactIfConsumedAtLeast(6);
    EXPECT_EQ(cutter.readOffset(), 5u);
    ASSERT_EQ(cutter.next().outcome, StreamRecordCutter::Outcome::record);
    // Now 10 bytes are consumed: they are dropped, the offset returns to 0 and the two unread
    // bytes remain.
    cutter.compactIfConsumedAtLeast(6);
    EXPECT_EQ(cutter.readOffset(), 0u);
    EXPECT_EQ(cutter.bufferedByteCount(), 2u);
    EXPECT_EQ(cutter.next().outcome, StreamRecordCutter::Outcome::needMore);
}

} // namespace
} // namespace pravex

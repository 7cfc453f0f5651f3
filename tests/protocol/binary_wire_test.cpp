/*
 * Pins the byte layout of two wire formats: encoded video frames, written and read back through
 * BinaryFrameWire, and the 21-byte cursor datagram, of which only the writing side is tested.
 * Tests that serialize a frame start from keyFrame(), change a few fields if needed, and then
 * either take the body apart with split() or hand it to parse(). A frame body is a four-byte
 * magic, a zero byte, a big-endian 32-bit header length, a JSON header and then the parameter sets
 * and payload. Bodies with false lengths or broken headers are put together by handBody() and
 * headerText().
 */
#include "protocol/binary_wire.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace pravex {
namespace {

using Json = nlohmann::json;

// Makes n bytes that step by 7 from the seed and wrap at 256, for instance 0x10, 0x17, 0x1E for
// seed 0x10. Since 7 is odd, the run repeats only after 256 bytes, so a part shifted by a few
// bytes no longer matches.
Bytes filled(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return Bytes(std::move(bytes));
}

// A key frame as the encoder hands it over: every parameter set present,
// each filled with its own pattern so that misordered bytes show.
EncodedFrame keyFrame() {
    EncodedFrame frame;
    // The flag in the metadata is false and the frame's own flag below is true, so a test can tell
    // which of the two ends up in the header.
    frame.metadata = FrameMetadata{.frameIndex = 42,
                                   .timestampNanoseconds = 1'000'000'123,
                                   .encodeCompleteTimestampNanoseconds = 1'004'000'456,
                                   .width = 2560,
                                   .height = 1600,
                                   .isKeyFrame = false};
    frame.codec = VideoCodec::hevcAVCC;
    frame.isKeyFrame = true;
    frame.sourceBytesPerRow = 2560;
    frame.sourcePixelFormat = PixelFormat::yuv420;
    frame.targetBitrateKbps = 50'000;
    frame.targetFramesPerSecond = 60;
    // The four lengths differ, 24, 40, 8 and 1000, so swapped length fields show in the header.
    // Together they make the 1072 bytes that the layout test expects behind it.
    frame.hevcVPS = filled(24, 0x10);
    frame.h264SPS = filled(40, 0x20);
    frame.h264PPS = filled(8, 0x30);
    frame.payload = filled(1000, 0x40);
    return frame;
}

// headerLength keeps the length as the body states it, so that a record's length prefix can be
// checked against it.
struct Body {
    std::uint32_t headerLength;
    Json header;
    Bytes tail; // everything after the header
};

// Takes a body without the record's length prefix. The checks are EXPECT because a GoogleTest
// ASSERT returns without a value and so compiles only in functions returning void; a failed check
// here is recorded and the function goes on.
Body split(const Bytes& body) {
    EXPECT_GE(body.size(), 9u);
    EXPECT_EQ(body.view().substr(0, 4), "QVVF");
    EXPECT_EQ(body[4], 0);
    // The length sits at offset 5, after the magic and the zero byte, and its four bytes end at
    // offset 9, where the JSON begins.
    const std::uint32_t h = loadUInt32BE(body.data() + 5);
    EXPECT_LE(9u + h, body.size());
    return Body{h, Json::parse(body.view().substr(9, h)), body.slice(9 + h, body.size() - 9 - h)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    std::vector<std::uint8_t> out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return Bytes(std::move(out));
}

TEST(BinaryFrameWire, KeyFrameLayout) {
    const EncodedFrame frame = keyFrame();
    auto record = BinaryFrameWire::serialize(frame, true);
    ASSERT_TRUE(record.has_value());
    // With the second argument true, the record starts with four extra bytes, so the body is
    // everything from offset 4.
    const Bytes body = record->slice(4, record->size() - 4);
    const Body parts = split(body);

    // The prefix counts what follows it and not its own four bytes, which is why the record size
    // checked next is larger by 4.
    EXPECT_EQ(loadUInt32BE(record->data()), 9 + parts.headerLength + 1072);
    EXPECT_EQ(record->size(), 4 + 9 + parts.headerLength + 1072);

    const Json expected = {{"frameIndex", 42},
                           {"timestampNanoseconds", 1'000'000'123},
                           {"encodeCompleteTimestampNanoseconds", 1'004'000'456},
                           {"width", 2560},
                           {"height", 1600},
                           {"isKeyFrame", true}, // the encoded frame's own flag, not the capture request
                           {"codec", "hevcAVCC"},
                           {"bytesPerRow", 2560},
                           {"pixelFormat", "yuv420"},
                           {"payloadLength", 1000},
                           {"spsLength", 40},
                           {"ppsLength", 8},
                           {"vpsLength", 24}};
    // Objects are equal only when their key sets match, so an extra key fails as well as a missing
    // one. The JSON library compares signed and unsigned integers by value, so the int literals
    // match parsed unsigned numbers.
    EXPECT_EQ(parts.header, expected) << parts.header.dump();

    // Parameter sets in VPS, SPS, PPS order, then the access unit.
    EXPECT_EQ(parts.tail, concat({*frame.hevcVPS, *frame.h264SPS, *frame.h264PPS, frame.payload}));

    auto bare = BinaryFrameWire::serialize(frame, false);
    ASSERT_TRUE(bare.has_value());
    // The flag adds the prefix and changes nothing else: without it the same body comes out byte
    // for byte.
    EXPECT_EQ(*bare, body);
}

TEST(BinaryFrameWire, HeaderKeysFollowWhichOptionalsArePresent) {
    // Each case edits a fresh key frame and lists only the header keys it cares about.
    // parameterBytes is what remains of the 24 + 40 + 8 parameter bytes, for example 48 once the
    // VPS is gone.
    struct Case {
        const char* name;
        std::function<void(EncodedFrame&)> change;
        std::vector<std::pair<std::string, std::optional<std::int64_t>>> keys; // nullopt: key absent
        std::size_t parameterBytes;
    };
    // The parameter sets follow two rules: a missing or empty VPS drops its length key altogether,
    // while a missing SPS or PPS keeps its key with the value 0.
    const std::vector<Case> cases = {
        {"empty VPS",
         [](EncodedFrame& f) { f.hevcVPS = Bytes(); },
         {{"vpsLength", std::nullopt}, {"spsLength", 40}},
         48},
        {"absent VPS", [](EncodedFrame& f) { f.hevcVPS.reset(); }, {{"vpsLength", std::nullopt}}, 48},
        {"no SPS or PPS",
         [](EncodedFrame& f) {
             f.h264SPS.reset();
             f.h264PPS.reset();
         },
         {{"spsLength", 0}, {"ppsLength", 0}, {"vpsLength", 24}},
         24},
        {"empty SPS", [](EncodedFrame& f) { f.h264SPS = Bytes(); }, {{"spsLength", 0}, {"ppsLength", 8}}, 32},
        {"no encode-complete time",
         [](EncodedFrame& f) { f.metadata.encodeCompleteTimestampNanoseconds.reset(); },
         {{"encodeCompleteTimestampNanoseconds", std::nullopt}, {"timestampNanoseconds", 1'000'000'123}},
         72},
        {"empty payload", [](EncodedFrame& f) { f.payload = Bytes(); }, {{"payloadLength", 0}}, 72},
    };
    for (const Case& c : cases) {
        EncodedFrame frame = keyFrame();
        c.change(frame);
        auto body = BinaryFrameWire::serialize(frame, false);
        // The case name goes into the messages since all cases share these lines. An ASSERT that
        // fails ends the whole test, so later cases are then not tried.
        ASSERT_TRUE(body.has_value()) << c.name;
        const Body parts = split(*body);
        for (const auto& [key, value] : c.keys) {
            if (!value) {
                EXPECT_FALSE(parts.header.contains(key)) << c.name << ": " << key;
            } else {
                ASSERT_TRUE(parts.header.contains(key)) << c.name << ": " << key;
                EXPECT_EQ(parts.header.at(key).get<std::int64_t>(), *value) << c.name << ": " << key;
            }
        }
        EXPECT_EQ(parts.tail.size(), c.parameterBytes + frame.payload.size()) << c.name;
        // The payload must begin right behind the remaining parameter sets; a set that was left
        // out leaves no gap.
        EXPECT_EQ(parts.tail.slice(c.parameterBytes, frame.payload.size()), frame.payload) << c.name;
    }
}

// Every number at its widest text, so the header is as long as it gets.
TEST(BinaryFrameWire, ParseReadsBackWhatSerializeWrote) {
    // Both limits take 20 characters in decimal, the minimum because of its sign. The unsigned one
    // is 2^64 - 1, which a double cannot hold exactly, so a detour through double would change it.
    constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
    constexpr auto kMinI64 = std::numeric_limits<std::int64_t>::min();
    EncodedFrame frame = keyFrame();
    frame.metadata.frameIndex = kMaxU64;
    frame.metadata.timestampNanoseconds = kMaxU64;
    frame.metadata.encodeCompleteTimestampNanoseconds = kMaxU64;
    frame.metadata.width = kMinI64;
    frame.metadata.height = kMinI64;
    // Parameter sets are not tied to this flag: the frame still carries all three, and their
    // lengths come back below.
    frame.isKeyFrame = false;
    frame.sourceBytesPerRow = kMinI64;
    frame.codec = VideoCodec::rawBGRA;
    frame.sourcePixelFormat = PixelFormat::yuv422UYVY;
    auto body = BinaryFrameWire::serialize(frame, false);
    ASSERT_TRUE(body.has_value());

    auto parsed = BinaryFrameWire::parse(*body);
    ASSERT_TRUE(parsed.ok()) << parsed.error().description();
    const BinaryFrameHeader& h = parsed->header;
    EXPECT_EQ(h, (BinaryFrameHeader{.frameIndex = kMaxU64,
                                    .timestampNanoseconds = kMaxU64,
                                    .encodeCompleteTimestampNanoseconds = kMaxU64,
                                    .width = kMinI64,
                                    .height = kMinI64,
                                    .isKeyFrame = false,
                                    .codec = VideoCodec::rawBGRA,
                                    .bytesPerRow = kMinI64,
                                    .pixelFormat = PixelFormat::yuv422UYVY,
                                    .payloadLength = 1000,
                                    .spsLength = 40,
                                    .ppsLength = 8,
                                    .vpsLength = 24}));
    EXPECT_EQ(parsed->vps, *frame.hevcVPS);
    EXPECT_EQ(parsed->sps, *frame.h264SPS);
    EXPECT_EQ(parsed->pps, *frame.h264PPS);
    EXPECT_EQ(parsed->payload, frame.payload);

    // Absence is visible only in the header after parsing. The parsed VPS, SPS and PPS are plain
    // byte ranges, so a set that was never sent reads as empty.
    frame.hevcVPS.reset();
    frame.h264SPS.reset();
    frame.h264PPS.reset();
    frame.metadata.encodeCompleteTimestampNanoseconds.reset();
    auto lean = BinaryFrameWire::parse(*BinaryFrameWire::serialize(frame, false));
    ASSERT_TRUE(lean.ok()) << lean.error().description();
    EXPECT_FALSE(lean->header.vpsLength.has_value());
    EXPECT_FALSE(lean->header.encodeCompleteTimestampNanoseconds.has_value());
    EXPECT_TRUE(lean->vps.empty());
    EXPECT_TRUE(lean->sps.empty());
    EXPECT_TRUE(lean->pps.empty());
    EXPECT_EQ(lean->payload, frame.payload);
}

// A body assembled by hand: magic, zero byte, the stated header length, the
// header text and the tail.
Bytes handBody(const std::string& header, std::size_t tail, std::optional<std::uint32_t> statedLength = {},
               const char* magic = "QVVF") {
    // Copies exactly four characters, so magic must have at least four, and its terminator stays
    // out of the body.
    std::vector<std::uint8_t> out(magic, magic + 4);
    out.push_back(0);
    // A stated length replaces only the number in this field. The header text and the tail stay as
    // they are, which lets a case state a false length over otherwise good bytes.
    appendUInt32BE(out, statedLength.value_or(static_cast<std::uint32_t>(header.size())));
    out.insert(out.end(), header.begin(), header.end());
    // resize keeps the bytes already written and fills only the new ones with 0xAB.
    out.resize(out.size() + tail, 0xAB);
    return Bytes(std::move(out));
}

// Fills in valid values for the other required fields, so a case controls just the lengths and, if
// it wants, the two names. The line break inside the default text falls between two JSON members,
// where whitespace is allowed.
std::string headerText(const std::string& lengths, const std::string& codes = R"("codec":"hevcAVCC",
    "pixelFormat":"yuv420")") {
    return R"({"frameIndex":1,"timestampNanoseconds":2,"width":3,"height":4,"isKeyFrame":false,"bytesPerRow":3,)" +
           codes + "," + lengths + "}";
}

TEST(BinaryFrameWire, ParseRefusesBodiesThatDoNotAddUp) {
    // The lengths add up to 4 + 2 + 1 + 3 = 10, matching the tail of 10 bytes. This body is the
    // control: it must parse, so that the cases reusing its text fail through the one thing they
    // change.
    const std::string fits = headerText(R"("payloadLength":4,"spsLength":2,"ppsLength":1,"vpsLength":3)");
    ASSERT_TRUE(BinaryFrameWire::parse(handBody(fits, 10)).ok());

    struct Case {
        const char* name;
        Bytes body;
    };
    // Several inputs are chosen so that a weaker check would pass them. A hand-made body with no
    // header text has 9 bytes, so its slice of 8 is one short. A stated length of fits.size() + 11
    // overshoots the end by one, and 2^32-1 plus 9 would wrap to 8 in 32 bits. Both negative cases
    // still sum to 10, as in -1 + 2 + 1 + 8, so the total alone cannot refuse them. In the 64-bit
    // case twice 2^63-1 plus 2 is 2^64, which wraps to 0 and would match the empty tail.
    const std::vector<Case> cases = {
        {"empty", Bytes()},
        {"shorter than the fixed header", handBody("", 0).slice(0, 8)},
        {"bad magic", handBody(fits, 10, {}, "QVCM")},
        {"header length past the end", handBody(fits, 10, static_cast<std::uint32_t>(fits.size() + 11))},
        {"header length of 2^32-1", handBody(fits, 10, 0xFFFFFFFFu)},
        {"one byte missing", handBody(fits, 9)},
        {"one byte too many", handBody(fits, 11)},
        {"negative payload length",
         handBody(headerText(R"("payloadLength":-1,"spsLength":2,"ppsLength":1,"vpsLength":8)"), 10)},
        {"negative VPS length",
         handBody(headerText(R"("payloadLength":4,"spsLength":2,"ppsLength":5,"vpsLength":-1)"), 10)},
        {"lengths that wrap 64 bits",
         handBody(headerText(R"("payloadLength":9223372036854775807,"spsLength":9223372036854775807,)"
                             R"("ppsLength":2,"vpsLength":0)"),
                  0)},
        {"header is not JSON", handBody("{\"frameIndex\":", 0)},
        {"header is missing a length", handBody(headerText(R"("payloadLength":0,"spsLength":0)"), 0)},
        {"unknown codec", handBody(headerText(R"("payloadLength":0,"spsLength":0,"ppsLength":0)",
                                              R"("codec":"hevcavcc","pixelFormat":"yuv420")"),
                                   0)},
        {"miscased pixel format", handBody(headerText(R"("payloadLength":0,"spsLength":0,"ppsLength":0)",
                                                      R"("codec":"hevcAVCC","pixelFormat":"yuv422uyvy")"),
                                           0)},
    };
    for (const Case& c : cases) {
        auto parsed = BinaryFrameWire::parse(c.body);
        ASSERT_FALSE(parsed.ok()) << c.name;
        EXPECT_EQ(parsed.error().domain(), "DecodingError") << c.name;
        EXPECT_FALSE(parsed.error().description().empty()) << c.name;
    }
}

TEST(BinaryFrameWire, ParsedPartsShareTheBodyStorage) {
    auto body = BinaryFrameWire::serialize(keyFrame(), false);
    ASSERT_TRUE(body.has_value());
    auto parsed = BinaryFrameWire::parse(*body);
    ASSERT_TRUE(parsed.ok());
    // The payload is the last part, so its end must be the very address where the body ends. A
    // copied payload would have a buffer of its own and a different end address, even with equal
    // bytes.
    EXPECT_EQ(parsed->payload.data() + parsed->payload.size(), body->data() + body->size());
}

// ------------------------------------------------------------ cursor datagram

TEST(BinaryCursorWire, FlagsPackVisibilityAndIntentPosition) {
    // Bit 0 is visibility and the intent's position sits above it, shifted left by one. Hidden has
    // position 2, so a visible cursor with hidden intent gives 2 * 2 + 1 = 0x05.
    struct Case {
        bool visible;
        CursorOwnershipIntent intent;
        std::uint8_t flags;
    };
    for (const Case& c : std::vector<Case>{{true, CursorOwnershipIntent::hidden, 0x05},
                                           {false, CursorOwnershipIntent::localHandoff, 0x02},
                                           {true, CursorOwnershipIntent::remote, 0x01},
                                           {false, CursorOwnershipIntent::hidden, 0x04},
                                           {false, CursorOwnershipIntent::remote, 0x00},
                                           {true, CursorOwnershipIntent::localHandoff, 0x03}}) {
        auto bytes = BinaryCursorWire::serialize({.isVisible = c.visible, .ownershipIntent = c.intent});
        EXPECT_EQ(bytes[4], c.flags) << toString(c.intent) << " visible=" << c.visible;
    }
}

TEST(BinaryCursorWire, LayoutIsBigEndianWithSinglePrecisionCoordinates) {
    CursorStatePayload state{.timestampNanoseconds = 0x0102030405060708,
                             .normalizedX = 0.1,
                             .normalizedY = -2.5,
                             .isVisible = true,
                             .ownershipIntent = CursorOwnershipIntent::remote,
                             .appearance = CursorAppearancePayload{.pngData = Bytes::copyOf("never sent")}};
    // Four magic bytes, one flag byte, eight timestamp bytes and two four-byte floats make 21. The
    // value 0.1 becomes 0x3DCCCCCD and -2.5 becomes 0xC0200000. The appearance set above leaves no
    // trace, since the datagram has no room for a picture.
    const std::array<std::uint8_t, 21> expected = {'Q',  'V',  'C',  'M',  0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                                   0x07, 0x08, 0x3D, 0xCC, 0xCC, 0xCD, 0xC0, 0x20, 0x00, 0x00};
    EXPECT_EQ(BinaryCursorWire::serialize(state), expected);
}

TEST(BinaryCursorWire, CoordinatesRoundToNearestSinglePrecision) {
    // 1 + 2^-24 lies exactly between two floats and rounds to even (1.0);
    // 1 + 3·2^-25 rounds up to 1 + 2^-23, where truncation would give 1.0.
    struct Case {
        double x;
        std::uint32_t bits;
    };
    for (const Case& c : std::vector<Case>{{1.0 + std::ldexp(1.0, -24), 0x3F800000},
                                           {1.0 + 3 * std::ldexp(1.0, -25), 0x3F800001},
                                           {0.5, 0x3F000000},
                                           {0.0, 0x00000000}}) {
        auto bytes = BinaryCursorWire::serialize({.normalizedX = c.x});
        // Offset 13 is where normalizedX starts: 4 bytes of magic, 1 of flags and 8 of timestamp
        // come before it.
        EXPECT_EQ(loadUInt32BE(bytes.data() + 13), c.bits) << c.x;
    }
}

} // namespace
} // namespace pravex

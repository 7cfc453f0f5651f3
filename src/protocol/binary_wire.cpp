/*
 * Turns an encoded video frame into one contiguous body, splits such a body again, and packs a
 * cursor state into a fixed datagram. Serializing formats the JSON header first, because the
 * allocation needs its size, then copies the parts behind one advancing pointer. Parsing checks
 * the fixed header, decodes the JSON and slices only once the lengths add up to the body. The part
 * order VPS, SPS, PPS, payload is written out in both directions and must change in both together.
 */
#include "protocol/binary_wire.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/compile.h>

#include "protocol/json_support.hpp"

namespace pravex {

using namespace json_support;

namespace {

constexpr std::uint8_t kFrameMagic[4] = {'Q', 'V', 'V', 'F'};
constexpr std::uint8_t kCursorMagic[4] = {'Q', 'V', 'C', 'M'};
constexpr std::size_t kFixedHeaderBytes = 9; // magic, zero byte, header length

// An absent parameter set gets length 0, the same as an empty one, so the receiver cannot tell the
// two apart.
std::int64_t lengthOf(const std::optional<Bytes>& b) { return b ? static_cast<std::int64_t>(b->size()) : 0; }

// Copies n bytes and moves out past them; the caller's buffer must have room for them.
void put(std::uint8_t*& out, const void* data, std::size_t n) {
    // An empty buffer may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n == 0) return;
    std::memcpy(out, data, n);
    out += n;
}

// Shifting makes the result independent of the host's byte order: 300 is written as 00 00 01 2C.
void putUInt32BE(std::uint8_t*& out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
    out += 4;
}

Result<BinaryFrameHeader> headerFromJson(std::span<const std::uint8_t> json) {
    auto doc = parseObject(json, "BinaryFrameHeader");
    if (!doc) return doc.error();
    Reader r(*doc, "BinaryFrameHeader");
    BinaryFrameHeader h;
    h.frameIndex = r.required<std::uint64_t>("frameIndex");
    h.timestampNanoseconds = r.required<std::uint64_t>("timestampNanoseconds");
    h.encodeCompleteTimestampNanoseconds = r.optional<std::uint64_t>("encodeCompleteTimestampNanoseconds");
    h.width = r.required<std::int64_t>("width");
    h.height = r.required<std::int64_t>("height");
    h.isKeyFrame = r.required<bool>("isKeyFrame");
    auto codec = r.required<std::string>("codec");
    h.bytesPerRow = r.required<std::int64_t>("bytesPerRow");
    auto format = r.required<std::string>("pixelFormat");
    h.payloadLength = r.required<std::int64_t>("payloadLength");
    h.spsLength = r.required<std::int64_t>("spsLength");
    h.ppsLength = r.required<std::int64_t>("ppsLength");
    h.vpsLength = r.optional<std::int64_t>("vpsLength");
    // Must come before the names are converted: after a failed read they may be empty, and an
    // unknown-codec error would hide the real cause.
    if (r.error()) return *r.error();
    auto c = videoCodecFromString(codec);
    if (!c) return decodingError(dataCorrupted, fmt::format("BinaryFrameHeader: unknown codec \"{}\"", codec));
    auto f = pixelFormatFromString(format);
    if (!f) return decodingError(dataCorrupted, fmt::format("BinaryFrameHeader: unknown pixel format \"{}\"", format));
    h.codec = *c;
    h.pixelFormat = *f;
    return h;
}

// The frame header is a flat object of integers, one boolean and two raw
// values of our own enumerations (nothing to escape), so it is formatted
// straight into a stack buffer: building a JSON document for it cost more
// than copying a 64 KiB frame.
constexpr std::size_t kMaxHeaderBytes = 209       // keys, quotes, colons, commas and braces
                                        + 10 * 20 // ten integers of at most 20 characters each
                                        + 5       // "false"
                                        + 2 * 16; // the two names, cut to 16 characters
using HeaderBuffer = std::array<char, kMaxHeaderBytes>;

// Returns a view into the caller's buffer, which must outlive it. format_to is given no end, so
// kMaxHeaderBytes, 209 + 200 + 5 + 32 = 446, is what bounds the text; a new or renamed field has
// to be added to that sum.
std::string_view headerText(const EncodedFrame& frame, bool hasVPS, HeaderBuffer& buffer) {
    const FrameMetadata& m = frame.metadata;
    auto name = [](std::string_view raw) { return raw.substr(0, 16); };
    char* out = buffer.data();
    out = fmt::format_to(out, FMT_COMPILE(R"({{"frameIndex":{},"timestampNanoseconds":{})"), m.frameIndex,
                         m.timestampNanoseconds);
    if (m.encodeCompleteTimestampNanoseconds) {
        out = fmt::format_to(out, FMT_COMPILE(R"(,"encodeCompleteTimestampNanoseconds":{})"),
                             *m.encodeCompleteTimestampNanoseconds);
    }
    out = fmt::format_to(
        out, FMT_COMPILE(R"(,"width":{},"height":{},"isKeyFrame":{},"codec":"{}","bytesPerRow":{},"pixelFormat":"{}")"),
        m.width, m.height, frame.isKeyFrame, name(toString(frame.codec)), frame.sourceBytesPerRow,
        name(toString(frame.sourcePixelFormat)));
    out = fmt::format_to(out, FMT_COMPILE(R"(,"payloadLength":{},"spsLength":{},"ppsLength":{})"),
                         static_cast<std::int64_t>(frame.payload.size()), lengthOf(frame.h264SPS),
                         lengthOf(frame.h264PPS));
    if (hasVPS) {
        out = fmt::format_to(out, FMT_COMPILE(R"(,"vpsLength":{})"), static_cast<std::int64_t>(frame.hevcVPS->size()));
    }
    *out++ = '}';
    return std::string_view(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
}

} // namespace

std::optional<Bytes> BinaryFrameWire::serialize(const EncodedFrame& frame, bool includeLengthPrefix) {
    // An empty VPS counts as none, so the header key and the bytes in the body appear or stay away
    // together.
    const bool hasVPS = frame.hevcVPS && !frame.hevcVPS->empty();

    HeaderBuffer headerBuffer;
    const std::string_view headerJSON = headerText(frame, hasVPS, headerBuffer);

    const std::size_t vps = hasVPS ? frame.hevcVPS->size() : 0;
    const std::size_t sps = frame.h264SPS ? frame.h264SPS->size() : 0;
    const std::size_t pps = frame.h264PPS ? frame.h264PPS->size() : 0;
    const std::size_t body = kFixedHeaderBytes + headerJSON.size() + vps + sps + pps + frame.payload.size();
    // The prefix has 32 bits and cannot announce a body above 4294967295 bytes.
    if (includeLengthPrefix && body > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // The prefix does not count itself: a body of 1000 bytes gets the prefix 1000 and a buffer of
    // 1004.
    const std::size_t total = body + (includeLengthPrefix ? 4 : 0);

    // Uninitialised storage: every byte is written below, and zero-filling
    // a megabyte frame first would double the cost of serialization.
    std::shared_ptr<std::uint8_t[]> storage = std::make_unique_for_overwrite<std::uint8_t[]>(total);
    std::uint8_t* out = storage.get();
    if (includeLengthPrefix) putUInt32BE(out, static_cast<std::uint32_t>(body));
    put(out, kFrameMagic, 4);
    *out++ = 0;
    putUInt32BE(out, static_cast<std::uint32_t>(headerJSON.size()));
    put(out, headerJSON.data(), headerJSON.size());
    if (hasVPS) put(out, frame.hevcVPS->data(), vps);
    // The size tests also keep an absent optional from being dereferenced.
    if (sps) put(out, frame.h264SPS->data(), sps);
    if (pps) put(out, frame.h264PPS->data(), pps);
    put(out, frame.payload.data(), frame.payload.size());

    // Taken before the move, because the order in which call arguments are evaluated is not fixed.
    const std::uint8_t* data = storage.get();
    return Bytes::wrap(std::move(storage), data, total);
}

Result<BinaryFrameWire::Parsed> BinaryFrameWire::parse(const Bytes& body) {
    if (body.size() < kFixedHeaderBytes) {
        return decodingError(dataCorrupted,
                             fmt::format("video frame: {} bytes is shorter than its fixed header", body.size()));
    }
    if (std::memcmp(body.data(), kFrameMagic, 4) != 0) return decodingError(dataCorrupted, "video frame: bad magic");
    const std::size_t headerLength = loadUInt32BE(body.data() + 5);
    // The size check above keeps this subtraction from wrapping; a body of 109 bytes leaves at
    // most 100 for the header.
    if (headerLength > body.size() - kFixedHeaderBytes) {
        return decodingError(dataCorrupted, fmt::format("video frame: header length {} exceeds the body of {} bytes",
                                                        headerLength, body.size()));
    }
    auto header = headerFromJson(body.span().subspan(kFixedHeaderBytes, headerLength));
    if (!header) return header.error();
    const BinaryFrameHeader& h = *header;

    const std::int64_t lengths[4] = {h.vpsLength.value_or(0), h.spsLength, h.ppsLength, h.payloadLength};
    std::uint64_t expected = kFixedHeaderBytes + headerLength;
    for (std::int64_t n : lengths) {
        // Tested before the cast, which would turn -1 into a huge unsigned length.
        if (n < 0) return decodingError(dataCorrupted, "video frame: negative length in header");
        expected += static_cast<std::uint64_t>(n);
        // Stopping here keeps the sum from wrapping: before each addition it is at most the body
        // size, and n is below 2^63.
        if (expected > body.size()) break;
    }
    // Trailing bytes are refused as well as missing ones. A 300-byte header with lengths 0, 20, 5
    // and 1000 needs a body of exactly 9 + 300 + 1025 = 1334 bytes.
    if (expected != body.size()) {
        return decodingError(dataCorrupted, fmt::format("video frame: header lengths give {} bytes but the body has {}",
                                                        expected, body.size()));
    }

    Parsed parsed;
    parsed.header = h;
    std::size_t offset = kFixedHeaderBytes + headerLength;
    // Entry i here and in lengths must describe the same part.
    Bytes* parts[4] = {&parsed.vps, &parsed.sps, &parsed.pps, &parsed.payload};
    for (int i = 0; i < 4; ++i) {
        *parts[i] = body.slice(offset, static_cast<std::size_t>(lengths[i]));
        offset += static_cast<std::size_t>(lengths[i]);
    }
    return parsed;
}

// Magic 4, flags 1, timestamp 8 and two floats of 4 bytes fill the 21 exactly. The appearance is
// not part of this form; the JSON encoding carries it.
std::array<std::uint8_t, BinaryCursorWire::kSize> BinaryCursorWire::serialize(const CursorStatePayload& state) {
    std::array<std::uint8_t, kSize> out{};
    std::uint8_t* p = out.data();
    // The byte after the magic holds visibility in bit 0 and the intent's position above it:
    // visible with position 1 gives 1 + 2 * 1 = 3.
    put(p, kCursorMagic, 4);
    *p++ = static_cast<std::uint8_t>((state.isVisible ? 1 : 0) + 2 * position(state.ownershipIntent));
    for (int shift = 56; shift >= 0; shift -= 8)
        *p++ = static_cast<std::uint8_t>(state.timestampNanoseconds >> shift);
    // Narrowed to float and sent as the bit pattern: 0.5 becomes 3F 00 00 00.
    putUInt32BE(p, std::bit_cast<std::uint32_t>(static_cast<float>(state.normalizedX)));
    putUInt32BE(p, std::bit_cast<std::uint32_t>(static_cast<float>(state.normalizedY)));
    return out;
}

} // namespace pravex

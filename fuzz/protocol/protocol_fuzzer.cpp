// Bytes from the network reach the envelope decoder, every payload decoder
// and the video frame parser. None of them may crash, throw or read outside
// the input; whatever decodes must encode again and decode to the same value.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/binary_wire.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex {
namespace {

// A decoded record that does not survive its own encoding would be a bug:
// stop the run so that libFuzzer keeps the input.
template <class Decode> void checkPayload(std::span<const std::uint8_t> json, Decode decode) {
    auto decoded = decode(json);
    if (!decoded) return;
    auto encoded = encodeJSON(*decoded);
    if (!encoded) std::abort();
    auto again = decode(encoded->span());
    if (!again || !(*again == *decoded)) std::abort();
}

void checkAllPayloads(std::span<const std::uint8_t> json) {
    checkPayload(json, decodeHelloPayload);
    checkPayload(json, decodeHelloAckPayload);
    checkPayload(json, decodeHeartbeatPayload);
    checkPayload(json, decodeKeyFrameRequestPayload);
    checkPayload(json, decodeCursorStatePayload);

    auto cursor = decodeCursorStatePayload(json);
    if (cursor) {
        auto datagram = BinaryCursorWire::serialize(*cursor);
        if (datagram[4] != (cursor->isVisible ? 1 : 0) + 2 * position(cursor->ownershipIntent)) std::abort();
    }
}

void checkFrame(const Bytes& body) {
    auto parsed = BinaryFrameWire::parse(body);
    if (!parsed) return;
    const BinaryFrameHeader& h = parsed->header;
    EncodedFrame frame;
    frame.metadata = FrameMetadata{.frameIndex = h.frameIndex,
                                   .timestampNanoseconds = h.timestampNanoseconds,
                                   .encodeCompleteTimestampNanoseconds = h.encodeCompleteTimestampNanoseconds,
                                   .width = h.width,
                                   .height = h.height};
    frame.isKeyFrame = h.isKeyFrame;
    frame.codec = h.codec;
    frame.sourceBytesPerRow = h.bytesPerRow;
    frame.sourcePixelFormat = h.pixelFormat;
    frame.payload = parsed->payload;
    frame.h264SPS = parsed->sps;
    frame.h264PPS = parsed->pps;
    frame.hevcVPS = parsed->vps;
    auto rewritten = BinaryFrameWire::serialize(frame, false);
    if (!rewritten) std::abort();
    auto reparsed = BinaryFrameWire::parse(*rewritten);
    if (!reparsed) std::abort();
    // A zero vpsLength is written as no key at all.
    BinaryFrameHeader expected = h;
    if (expected.vpsLength == 0) expected.vpsLength.reset();
    if (!(reparsed->header == expected) || !(reparsed->vps == parsed->vps) || !(reparsed->sps == parsed->sps) ||
        !(reparsed->pps == parsed->pps) || !(reparsed->payload == parsed->payload)) {
        std::abort();
    }
}

} // namespace
} // namespace pravex

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pravex;
    const std::span<const std::uint8_t> input(data, size);

    auto envelope = decodeNetworkEnvelope(input);
    if (envelope) {
        auto encoded = encodeJSON(*envelope);
        if (!encoded) std::abort();
        auto again = decodeNetworkEnvelope(encoded->span());
        if (!again || !(*again == *envelope)) std::abort();
        checkAllPayloads(envelope->payload.span());
    } else {
        // The payload decoders also see raw input, so that they are explored
        // without first having to find a valid envelope around them.
        checkAllPayloads(input);
    }

    checkFrame(Bytes(data, size));
    return 0;
}

/*
 * Converts the envelope and the control payloads to and from JSON. An encoder feeds a Writer field
 * by field and lets its last call return either the bytes or the first error. A decoder parses the
 * document, reads each field through a Reader without checking in between, and leaves the verdict
 * to finish. Nested records and enumerations go through conversion functions that are handed to
 * the Reader. The key strings appear once in the encoder and once in the decoder, so a renamed key
 * must change in both.
 */
#include "protocol/json_support.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex {

using namespace json_support;
using NetworkProtocol::VideoTransportMode;

namespace {

// Ends a decoder: a recorded error wins over the value, which may then hold defaults in place of
// the fields that failed. Leaving this call out would hand such a half-filled record to the
// caller.
template <class T> Result<T> finish(Reader& reader, T value) {
    if (reader.error()) return *reader.error();
    return value;
}

// Enumerations travel as their raw values; an unlisted value fails.
template <class E, class Parse> auto enumReader(Parse parse, const char* typeName) {
    // The returned function has the shape Reader::convertWith calls, value and key in, Result out.
    // It keeps typeName as a bare pointer, so pass a string literal.
    return [parse, typeName](const Json& v, const char* key) -> Result<E> {
        if (!v.is_string()) {
            return decodingError(typeMismatch, fmt::format("key \"{}\" is not a {} string", key, typeName));
        }
        // get_ref borrows the string inside the JSON value without a copy; it needs the is_string
        // test above.
        auto parsed = parse(v.get_ref<const std::string&>());
        if (!parsed) {
            return decodingError(dataCorrupted, fmt::format("key \"{}\" has no {} case \"{}\"", key, typeName,
                                                            v.get_ref<const std::string&>()));
        }
        return *parsed;
    };
}

const auto transportModeReader =
    enumReader<VideoTransportMode>(NetworkProtocol::videoTransportModeFromString, "VideoTransportMode");
const auto intentReader = enumReader<CursorOwnershipIntent>(cursorOwnershipIntentFromString, "CursorOwnershipIntent");

// Gives Writer::field an owned string to store. Each name produced here must be one that
// videoTransportModeFromString accepts, or the peer cannot read it back.
std::string raw(VideoTransportMode mode) { return std::string(NetworkProtocol::toString(mode)); }

// Returns the object and not bytes, so that Writer::nested can put it into the outer record or
// take over its error.
Result<OrderedJson> metricsObject(const ReceiverDisplayMetrics& m) {
    Writer w("ReceiverDisplayMetrics");
    w.field("logicalWidth", m.logicalWidth);
    w.field("logicalHeight", m.logicalHeight);
    w.field("pixelWidth", m.pixelWidth);
    w.field("pixelHeight", m.pixelHeight);
    w.field("backingScaleFactor", m.backingScaleFactor);
    w.optionalField("refreshRateHz", m.refreshRateHz);
    return std::move(w).object();
}

Result<ReceiverDisplayMetrics> metricsFromJson(const Json& v, const char* key) {
    // Without this test a value of another type would be reported as a missing logicalWidth,
    // because find on a non-object finds nothing.
    if (!v.is_object()) return decodingError(typeMismatch, fmt::format("key \"{}\" is not an object", key));
    Reader r(v, "ReceiverDisplayMetrics");
    ReceiverDisplayMetrics m;
    m.logicalWidth = r.required<std::int64_t>("logicalWidth");
    m.logicalHeight = r.required<std::int64_t>("logicalHeight");
    m.pixelWidth = r.required<std::int64_t>("pixelWidth");
    m.pixelHeight = r.required<std::int64_t>("pixelHeight");
    m.backingScaleFactor = r.required<double>("backingScaleFactor");
    m.refreshRateHz = r.optional<double>("refreshRateHz");
    return finish(r, m);
}

Result<OrderedJson> appearanceObject(const CursorAppearancePayload& a) {
    Writer w("CursorAppearancePayload");
    w.field("signature", a.signature);
    // Bytes are written as Base64 text, four characters for every three bytes, so 300 bytes of
    // image take 400 characters.
    w.field("pngData", a.pngData);
    w.field("widthPoints", a.widthPoints);
    w.field("heightPoints", a.heightPoints);
    w.field("hotSpotX", a.hotSpotX);
    w.field("hotSpotY", a.hotSpotY);
    return std::move(w).object();
}

Result<CursorAppearancePayload> appearanceFromJson(const Json& v, const char* key) {
    // As for the metrics, a wrong type is named here before the Reader would call its keys
    // missing.
    if (!v.is_object()) return decodingError(typeMismatch, fmt::format("key \"{}\" is not an object", key));
    Reader r(v, "CursorAppearancePayload");
    CursorAppearancePayload a;
    a.signature = r.required<std::uint64_t>("signature");
    a.pngData = r.required<Bytes>("pngData");
    a.widthPoints = r.required<double>("widthPoints");
    a.heightPoints = r.required<double>("heightPoints");
    a.hotSpotX = r.required<double>("hotSpotX");
    a.hotSpotY = r.required<double>("hotSpotY");
    return finish(r, a);
}

} // namespace

// ------------------------------------------------------------------ envelope

Result<Bytes> encodeJSON(const NetworkEnvelope& envelope) {
    Writer w("NetworkEnvelope");
    w.field("version", envelope.version);
    // The message type travels as a number, unlike the other enumerations in these records, which
    // travel as names.
    w.field("type", static_cast<std::uint8_t>(envelope.type));
    w.field("sequenceNumber", envelope.sequenceNumber);
    // The payload is opaque at this level: it is stored as Base64, whatever it contains, and the
    // receiver decodes it in a separate step.
    w.field("payload", envelope.payload);
    return std::move(w).bytes();
}

Result<NetworkEnvelope> decodeNetworkEnvelope(std::span<const std::uint8_t> json) {
    auto doc = parseObject(json, "NetworkEnvelope");
    if (!doc) return doc.error();
    // The Reader refers to doc and does not copy it, so doc has to stay alive until the last read.
    Reader r(*doc, "NetworkEnvelope");
    NetworkEnvelope e;
    e.version = r.required<std::uint16_t>("version");
    // Read wider than the single byte that is written, so that a value such as 300 reaches
    // messageTypeFromRaw and is reported as an unknown message type, not as out of range.
    auto type = r.required<std::uint64_t>("type");
    e.sequenceNumber = r.required<std::uint64_t>("sequenceNumber");
    e.payload = r.required<Bytes>("payload");
    // After an earlier failure type may be just the default 0, so it is not judged.
    if (!r.error()) {
        auto parsed = NetworkProtocol::messageTypeFromRaw(type);
        if (!parsed) {
            // Recorded in the Reader instead of returned, so that finish remains the one exit for
            // field errors.
            r.fail(dataCorrupted, fmt::format("NetworkEnvelope: message type {} is not 1 to 6", type));
        } else {
            e.type = *parsed;
        }
    }
    return finish(r, e);
}

// ------------------------------------------------------------------- hello

Result<Bytes> encodeJSON(const HelloPayload& p) {
    Writer w("HelloPayload");
    w.field("senderName", p.senderName);
    w.field("requestedProtocolVersion", p.requestedProtocolVersion);
    // optionalField would pass on the enumeration itself, so the name is made here; without a
    // preference the key is left out.
    if (p.preferredVideoTransport) w.field("preferredVideoTransport", raw(*p.preferredVideoTransport));
    w.field("targetWidth", p.targetWidth);
    w.field("targetHeight", p.targetHeight);
    return std::move(w).bytes();
}

Result<HelloPayload> decodeHelloPayload(std::span<const std::uint8_t> json) {
    auto doc = parseObject(json, "HelloPayload");
    if (!doc) return doc.error();
    Reader r(*doc, "HelloPayload");
    HelloPayload p;
    p.senderName = r.required<std::string>("senderName");
    p.requestedProtocolVersion = r.required<std::uint16_t>("requestedProtocolVersion");
    // A missing or null key means no preference, but a name that is not known fails the whole
    // hello; it is not treated as none.
    p.preferredVideoTransport = r.optionalWith<VideoTransportMode>("preferredVideoTransport", transportModeReader);
    p.targetWidth = r.required<std::int64_t>("targetWidth");
    p.targetHeight = r.required<std::int64_t>("targetHeight");
    return finish(r, p);
}

// --------------------------------------------------------------- hello ack

Result<Bytes> encodeJSON(const HelloAckPayload& p) {
    Writer w("HelloAckPayload");
    w.field("accepted", p.accepted);
    w.field("acceptedProtocolVersion", p.acceptedProtocolVersion);
    w.field("receiverName", p.receiverName);
    w.optionalField("reason", p.reason);
    // An error inside the metrics makes the whole acknowledgement fail, not just this key.
    if (p.displayMetrics) w.nested("displayMetrics", metricsObject(*p.displayMetrics));
    if (p.negotiatedVideoTransport) w.field("negotiatedVideoTransport", raw(*p.negotiatedVideoTransport));
    return std::move(w).bytes();
}

Result<HelloAckPayload> decodeHelloAckPayload(std::span<const std::uint8_t> json) {
    auto doc = parseObject(json, "HelloAckPayload");
    if (!doc) return doc.error();
    Reader r(*doc, "HelloAckPayload");
    HelloAckPayload p;
    p.accepted = r.required<bool>("accepted");
    p.acceptedProtocolVersion = r.required<std::uint16_t>("acceptedProtocolVersion");
    p.receiverName = r.required<std::string>("receiverName");
    p.reason = r.optional<std::string>("reason");
    // An error inside the nested object names ReceiverDisplayMetrics as its record, not
    // HelloAckPayload, as the inner Reader words it.
    p.displayMetrics = r.optionalWith<ReceiverDisplayMetrics>("displayMetrics", metricsFromJson);
    p.negotiatedVideoTransport = r.optionalWith<VideoTransportMode>("negotiatedVideoTransport", transportModeReader);
    return finish(r, p);
}

// --------------------------------------------------------------- heartbeat

Result<Bytes> encodeJSON(const HeartbeatPayload& p) {
    Writer w("HeartbeatPayload");
    // The one field that must be there: a heartbeat with nothing else set is an object with this
    // single key.
    w.field("transmitTimestampNanoseconds", p.transmitTimestampNanoseconds);
    w.optionalField("originTimestampNanoseconds", p.originTimestampNanoseconds);
    w.optionalField("receiveTimestampNanoseconds", p.receiveTimestampNanoseconds);
    w.optionalField("renderedFrameIndex", p.renderedFrameIndex);
    w.optionalField("renderedFrameSenderTimestampNanoseconds", p.renderedFrameSenderTimestampNanoseconds);
    w.optionalField("renderedFrameSenderEncodeTimestampNanoseconds", p.renderedFrameSenderEncodeTimestampNanoseconds);
    w.optionalField("renderedFrameReceiverArrivalTimestampNanoseconds",
                    p.renderedFrameReceiverArrivalTimestampNanoseconds);
    w.optionalField("renderedFrameReceiverTimestampNanoseconds", p.renderedFrameReceiverTimestampNanoseconds);
    return std::move(w).bytes();
}

Result<HeartbeatPayload> decodeHeartbeatPayload(std::span<const std::uint8_t> json) {
    auto doc = parseObject(json, "HeartbeatPayload");
    if (!doc) return doc.error();
    Reader r(*doc, "HeartbeatPayload");
    HeartbeatPayload p;
    p.transmitTimestampNanoseconds = r.required<std::uint64_t>("transmitTimestampNanoseconds");
    // The optional fields are read independently of each other, so a caller has to test each one
    // before use.
    p.originTimestampNanoseconds = r.optional<std::uint64_t>("originTimestampNanoseconds");
    p.receiveTimestampNanoseconds = r.optional<std::uint64_t>("receiveTimestampNanoseconds");
    p.renderedFrameIndex = r.optional<std::uint64_t>("renderedFrameIndex");
    p.renderedFrameSenderTimestampNanoseconds = r.optional<std::uint64_t>("renderedFrameSenderTimestampNanoseconds");
    p.renderedFrameSenderEncodeTimestampNanoseconds =
        r.optional<std::uint64_t>("renderedFrameSenderEncodeTimestampNanoseconds");
    p.renderedFrameReceiverArrivalTimestampNanoseconds =
        r.optional<std::uint64_t>("renderedFrameReceiverArrivalTimestampNanoseconds");
    p.renderedFrameReceiverTimestampNanoseconds =
        r.optional<std::uint64_t>("renderedFrameReceiverTimestampNanoseconds");
    return finish(r, p);
}

// ------------------------------------------------------- key-frame request

Result<Bytes> encodeJSON(const KeyFrameRequestPayload& p) {
    Writer w("KeyFrameRequestPayload");
    // Presence decides, not the value: frame index 0 is written, and only an empty optional drops
    // the key.
    w.optionalField("failedFrameIndex", p.failedFrameIndex);
    w.optionalField("reason", p.reason);
    w.field("requestedAtNanoseconds", p.requestedAtNanoseconds);
    return std::move(w).bytes();
}

Result<KeyFrameRequestPayload> decodeKeyFrameRequestPayload(std::span<const std::uint8_t> json) {
    auto doc = parseObject(json, "KeyFrameRequestPayload");
    if (!doc) return doc.error();
    Reader r(*doc, "KeyFrameRequestPayload");
    KeyFrameRequestPayload p;
    // When this value has the wrong type the reads below still run, but finish returns this first
    // error.
    p.failedFrameIndex = r.optional<std::uint64_t>("failedFrameIndex");
    p.reason = r.optional<std::string>("reason");
    p.requestedAtNanoseconds = r.required<std::uint64_t>("requestedAtNanoseconds");
    return finish(r, p);
}

// ------------------------------------------------------------ cursor state

Result<Bytes> encodeJSON(const CursorStatePayload& p) {
    // The full form of the cursor state. Compared with the 21-byte datagram it keeps the
    // coordinates as they are, without narrowing to float, and can carry the appearance.
    Writer w("CursorStatePayload");
    w.field("timestampNanoseconds", p.timestampNanoseconds);
    w.field("normalizedX", p.normalizedX);
    w.field("normalizedY", p.normalizedY);
    w.field("isVisible", p.isVisible);
    w.field("ownershipIntent", std::string(toString(p.ownershipIntent)));
    if (p.appearance) w.nested("appearance", appearanceObject(*p.appearance));
    return std::move(w).bytes();
}

Result<CursorStatePayload> decodeCursorStatePayload(std::span<const std::uint8_t> json) {
    auto doc = parseObject(json, "CursorStatePayload");
    if (!doc) return doc.error();
    Reader r(*doc, "CursorStatePayload");
    CursorStatePayload p;
    p.timestampNanoseconds = r.required<std::uint64_t>("timestampNanoseconds");
    p.normalizedX = r.required<double>("normalizedX");
    p.normalizedY = r.required<double>("normalizedY");
    p.isVisible = r.required<bool>("isVisible");
    // Without a usable intent this yields a default value, which finish then discards together
    // with the record.
    p.ownershipIntent = r.requiredWith<CursorOwnershipIntent>("ownershipIntent", intentReader);
    p.appearance = r.optionalWith<CursorAppearancePayload>("appearance", appearanceFromJson);
    return finish(r, p);
}

} // namespace pravex

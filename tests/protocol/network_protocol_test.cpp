/*
 * Checks the JSON form of the control messages: which keys and value types encodeJSON writes, and
 * what the decoder of each record accepts or refuses. Raw text enters the decoders through
 * decodeText(), encoded() turns values into text, and expectRoundTrip() joins both directions.
 * Written text is also examined with a separate nlohmann parse, so a mistake shared by encoder and
 * decoder can still show. An envelope wraps another record: the inner one is encoded first and its
 * bytes become the envelope's payload. Errors are compared by domain and by the key they name, not
 * by their full wording.
 */
#include "protocol/network_protocol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace pravex {
namespace {

using NetworkProtocol::MessageType;
using NetworkProtocol::VideoTransportMode;
using Json = nlohmann::json;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// JSON has no literal for NaN or the infinities, so these two constants serve only the test of
// failing encodes at the end.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Json::parse throws on malformed text, and GoogleTest reports the exception as a failure of the
// test that called this.
Json jsonOf(const Bytes& bytes) { return Json::parse(bytes.view()); }

// The copy lives only until this function returns, so the decoded record must own its strings and
// bytes and not point into the input.
template <class F> auto decodeText(F decoder, std::string_view text) {
    Bytes bytes = Bytes::copyOf(text);
    return decoder(bytes.span());
}

// For values that are expected to encode. A failure is recorded with the error's description, and
// the caller gets empty bytes instead of a read through a failed result.
template <class T> Bytes encoded(const T& value) {
    auto bytes = encodeJSON(value);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().description());
    return bytes.ok() ? *bytes : Bytes();
}

// The signature has its top bit set, so it fits an unsigned 64-bit integer but not a signed one,
// and a double could not hold it exactly. The zero hot spot and the fractional sizes cover both
// kinds of number.
CursorAppearancePayload arrowAppearance() {
    // The first byte, 0x89, is not valid UTF-8 on its own, so these bytes could not be written
    // into JSON as a plain string.
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return CursorAppearancePayload{.signature = 0xFEEDFACECAFEBEEF,
                                   .pngData = Bytes(png, sizeof png),
                                   .widthPoints = 17.5,
                                   .heightPoints = 23,
                                   .hotSpotX = 4.25,
                                   .hotSpotY = 0};
}

// ------------------------------------------------------------- what is sent

TEST(ControlMessageJSON, SenderHeartbeatHasExactlyOneKey) {
    Json json = jsonOf(encoded(HeartbeatPayload{.transmitTimestampNanoseconds = 123'456'789}));
    ASSERT_TRUE(json.is_object());
    // The size check is what catches an optional field written as null: such a key would leave the
    // timestamp lookup below intact but raise the count.
    EXPECT_EQ(json.size(), 1u) << json.dump();
    EXPECT_EQ(json.at("transmitTimestampNanoseconds").get<std::uint64_t>(), 123'456'789u);
}

TEST(ControlMessageJSON, HelloCarriesItsPreferredTransportAsRawValue) {
    HelloPayload hello{.senderName = "Desk",
                       .requestedProtocolVersion = 2,
                       .preferredVideoTransport = VideoTransportMode::tcp,
                       .targetWidth = 2560,
                       .targetHeight = 1440};
    Json json = jsonOf(encoded(hello));
    // The transport is written as its fixed text and not as an enumeration number, unlike the
    // message type in the envelope.
    EXPECT_EQ(json.at("preferredVideoTransport"), "tcp");
    EXPECT_EQ(json.at("requestedProtocolVersion"), 2);
    EXPECT_EQ(json.at("senderName"), "Desk");
    EXPECT_EQ(json.at("targetWidth"), 2560);
    EXPECT_EQ(json.at("targetHeight"), 1440);

    // An unset preference must drop the key. Writing null would still make contains() true and
    // fail here.
    hello.preferredVideoTransport.reset();
    EXPECT_FALSE(jsonOf(encoded(hello)).contains("preferredVideoTransport"));
}

TEST(ControlMessageJSON, CursorAppearanceKeyIsOmittedWhenAbsentAndPngIsBase64) {
    CursorStatePayload state{.timestampNanoseconds = 5,
                             .normalizedX = 0.25,
                             .normalizedY = 0.75,
                             .isVisible = true,
                             .ownershipIntent = CursorOwnershipIntent::localHandoff};
    Json bare = jsonOf(encoded(state));
    EXPECT_FALSE(bare.contains("appearance")) << bare.dump();
    EXPECT_EQ(bare.at("ownershipIntent"), "localHandoff");
    EXPECT_EQ(bare.at("isVisible"), true);

    // The same state is encoded again with only the picture added, so the new key can come from
    // nothing else.
    state.appearance = arrowAppearance();
    Json withPicture = jsonOf(encoded(state));
    const Json& appearance = withPicture.at("appearance");
    ASSERT_TRUE(appearance.at("pngData").is_string());
    // Eight bytes make two groups of three and a rest of two, hence twelve Base64 characters of
    // which the last is the padding sign.
    EXPECT_EQ(appearance.at("pngData"), "iVBORw0KGgo=");
    // Reading the number as unsigned 64-bit compares it exactly; anything that went through a
    // double on the way would have lost its low digits.
    EXPECT_EQ(appearance.at("signature").get<std::uint64_t>(), 0xFEEDFACECAFEBEEFu);
}

TEST(ControlMessageJSON, OptionalFieldsAreOmittedNotNull) {
    Json ack = jsonOf(encoded(HelloAckPayload{.accepted = false, .receiverName = "TV"}));
    // accepted is false here and reason is still left out: the encoder goes by whether a field is
    // set, not by what the answer means.
    for (const char* key : {"reason", "displayMetrics", "negotiatedVideoTransport"}) {
        EXPECT_FALSE(ack.contains(key)) << key;
    }
    Json request = jsonOf(encoded(KeyFrameRequestPayload{.requestedAtNanoseconds = 9}));
    // Comparing the whole object proves that failedFrameIndex and reason are absent without naming
    // them.
    EXPECT_EQ(request, Json::parse(R"({"requestedAtNanoseconds":9})"));

    // Leaves refreshRateHz unset to show that the rule also holds for a record nested inside
    // another.
    ReceiverDisplayMetrics metrics{.logicalWidth = 1, .logicalHeight = 1, .pixelWidth = 2, .pixelHeight = 2};
    Json nested = jsonOf(encoded(HelloAckPayload{.receiverName = "TV", .displayMetrics = metrics}));
    EXPECT_FALSE(nested.at("displayMetrics").contains("refreshRateHz"));
}

// The envelope is JSON whose payload is the Base64 of another JSON document.
TEST(ControlMessageJSON, EnvelopeCarriesPayloadJSONAsBase64) {
    // The name contains a character outside ASCII, so its UTF-8 bytes have to survive both JSON
    // layers and the Base64 between them.
    HelloPayload hello{.senderName = "Ω desk", .preferredVideoTransport = VideoTransportMode::tcp};
    Bytes payload = encoded(hello);
    NetworkEnvelope envelope{.version = 2, .type = MessageType::hello, .sequenceNumber = 7, .payload = payload};

    Bytes text = encoded(envelope);
    Json json = jsonOf(text);
    EXPECT_EQ(json.size(), 4u) << json.dump();
    // Comparing with 2 alone would also accept 2.0, so the integer form is checked on its own.
    // nlohmann counts unsigned numbers as integers here.
    EXPECT_TRUE(json.at("version").is_number_integer());
    EXPECT_EQ(json.at("version"), 2);
    EXPECT_TRUE(json.at("type").is_number_integer());
    EXPECT_EQ(json.at("type"), 1);
    EXPECT_EQ(json.at("sequenceNumber"), 7);
    ASSERT_TRUE(json.at("payload").is_string());

    auto inner = base64::decode(json.at("payload").get<std::string>());
    ASSERT_TRUE(inner.has_value());
    // The decoded bytes must equal the inner document exactly, not just mean the same. Equal bytes
    // show that the payload is carried as it was and not written anew.
    EXPECT_EQ(*inner, payload);
    auto decodedHello = decodeHelloPayload(inner->span());
    ASSERT_TRUE(decodedHello.ok());
    EXPECT_EQ(*decodedHello, hello);

    auto decoded = decodeNetworkEnvelope(text.span());
    ASSERT_TRUE(decoded.ok()) << decoded.error().description();
    EXPECT_EQ(*decoded, envelope);
}

TEST(ControlMessageJSON, EveryMessageTypeTravelsAsItsNumber) {
    // The numbers are spelled out instead of being cast from the enumeration, so renumbering a
    // message type fails here.
    const std::pair<MessageType, int> numbers[] = {{MessageType::hello, 1},           {MessageType::helloAck, 2},
                                                   {MessageType::heartbeat, 3},       {MessageType::videoFrame, 4},
                                                   {MessageType::requestKeyFrame, 5}, {MessageType::cursorState, 6}};
    for (const auto& [type, number] : numbers) {
        NetworkEnvelope envelope{.type = type, .sequenceNumber = 1};
        Bytes text = encoded(envelope);
        EXPECT_EQ(jsonOf(text).at("type"), number);
        auto decoded = decodeNetworkEnvelope(text.span());
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded->type, type);
    }
}

// --------------------------------------------------------------- round trips

template <class T, class F> void expectRoundTrip(const T& value, F decoder) {
    // Encodes the value, decodes the text and compares the records with ==, so a field counts only
    // if the record's comparison looks at it. A failed ASSERT leaves this helper and not the
    // calling test, so the remaining values in a caller's loop are still tried.
    Bytes text = encoded(value);
    auto decoded = decoder(text.span());
    ASSERT_TRUE(decoded.ok()) << text.str() << ": " << decoded.error().description();
    EXPECT_EQ(*decoded, value) << text.str();
}

TEST(ControlMessageJSON, EveryRecordRoundTrips) {
    // Bytes that cannot stand as they are in JSON text, among them a zero and 0xFF, which does not
    // occur in UTF-8. They come back only because the payload travels as Base64.
    const std::uint8_t binary[] = {0x00, 0xFF, 0x7B, 0x22};
    // Covers the default envelope and the largest accepted version and sequence number. Version 0
    // also passes: the decoder checks the width of the number and leaves the judgement on
    // supported versions to others.
    for (const NetworkEnvelope& e : {
             NetworkEnvelope{},
             NetworkEnvelope{.version = 65535,
             .type = MessageType::cursorState,
             .sequenceNumber = kMaxU64,
             .payload = Bytes(binary, sizeof binary)},
             NetworkEnvelope{.version = 0, .type = MessageType::videoFrame, .payload = Bytes::copyOf("{}")},
         }) {
        expectRoundTrip(e, decodeNetworkEnvelope);
    }

    // The middle name needs escapes for quotes, a backslash and control characters, and the sizes
    // sit at both ends of the signed 64-bit range. The last name is built with its length of 10,
    // because a plain C string would end at the embedded zero after three characters.
    for (const HelloPayload& p : {
             HelloPayload{},
             HelloPayload{.senderName = "Büro \"Mac\" \\ \n\t",
             .requestedProtocolVersion = 65535,
             .preferredVideoTransport = VideoTransportMode::udp,
             .targetWidth = std::numeric_limits<std::int64_t>::min(),
             .targetHeight = std::numeric_limits<std::int64_t>::max()},
             HelloPayload{.senderName = std::string("nul\0inside", 10),
             .preferredVideoTransport = VideoTransportMode::tcp},
         }) {
        expectRoundTrip(p, decodeHelloPayload);
    }

    // 119.88 and the 0.1 used below have no exact binary form. They compare equal afterwards only
    // if enough digits are written to recover the same double.
    ReceiverDisplayMetrics retina{.logicalWidth = 1512,
                                  .logicalHeight = 982,
                                  .pixelWidth = 3024,
                                  .pixelHeight = 1964,
                                  .backingScaleFactor = 2.0,
                                  .refreshRateHz = 119.88};
    // Has no refresh rate, so the round trip also has to keep an unset optional in a nested record
    // unset.
    ReceiverDisplayMetrics plain{.logicalWidth = 1920,
                                 .logicalHeight = 1080,
                                 .pixelWidth = 1920,
                                 .pixelHeight = 1080,
                                 .backingScaleFactor = 0.1};
    // An empty receiverName is a valid value and comes back as such. Leaving the key out is an
    // error, as the rejection table below shows.
    for (const HelloAckPayload& p : {
             HelloAckPayload{.receiverName = "R"},
             HelloAckPayload{.accepted = true,
             .acceptedProtocolVersion = 2,
             .receiverName = "Living room",
             .reason = "busy",
             .displayMetrics = retina,
             .negotiatedVideoTransport = VideoTransportMode::tcp},
             HelloAckPayload{.accepted = true, .receiverName = "", .displayMetrics = plain},
         }) {
        expectRoundTrip(p, decodeHelloAckPayload);
    }

    // The second record sets its optional fields to different values, 1 to 6 and the maximum, so
    // two swapped keys would show. In the third, a receive time of 0 must come back as a set field
    // holding 0 and not as an unset one.
    for (const HeartbeatPayload& p : {
             HeartbeatPayload{},
             HeartbeatPayload{.transmitTimestampNanoseconds = kMaxU64,
             .originTimestampNanoseconds = 1,
             .receiveTimestampNanoseconds = 2,
             .renderedFrameIndex = 3,
             .renderedFrameSenderTimestampNanoseconds = 4,
             .renderedFrameSenderEncodeTimestampNanoseconds = 5,
             .renderedFrameReceiverArrivalTimestampNanoseconds = 6,
             .renderedFrameReceiverTimestampNanoseconds = kMaxU64},
             HeartbeatPayload{.transmitTimestampNanoseconds = 10, .receiveTimestampNanoseconds = 0},
         }) {
        expectRoundTrip(p, decodeHeartbeatPayload);
    }

    // The default record has no failed frame and no reason, so both the shortest and the fullest
    // form are covered.
    for (const KeyFrameRequestPayload& p : {
             KeyFrameRequestPayload{},
             KeyFrameRequestPayload{
                 .failedFrameIndex = kMaxU64, .reason = "decode failed", .requestedAtNanoseconds = 8},
         }) {
        expectRoundTrip(p, decodeKeyFrameRequestPayload);
    }

    // Each intent is sent three times: without a picture, with one, and with a picture whose PNG
    // data is empty.
    for (auto intent :
         {CursorOwnershipIntent::remote, CursorOwnershipIntent::localHandoff, CursorOwnershipIntent::hidden}) {
        // The coordinates include a negative number and one small enough to need many digits, so
        // both sign and precision are put to the test.
        CursorStatePayload state{.timestampNanoseconds = kMaxU64,
                                 .normalizedX = 0.1,
                                 .normalizedY = -0.0000123456789,
                                 .isVisible = intent != CursorOwnershipIntent::hidden,
                                 .ownershipIntent = intent};
        expectRoundTrip(state, decodeCursorStatePayload);
        state.appearance = arrowAppearance();
        expectRoundTrip(state, decodeCursorStatePayload);
        // Empty data must not be taken for a missing picture: the appearance stays set and only
        // its pngData has no bytes.
        state.appearance->pngData = Bytes();
        expectRoundTrip(state, decodeCursorStatePayload);
    }
}

// -------------------------------------------------- what the receiver sends

TEST(ControlMessageJSON, AcceptsAbsentOrNullOptionalsAndIgnoresUnknownKeys) {
    auto ack = decodeText(decodeHelloAckPayload, R"({"accepted":true,"acceptedProtocolVersion":2,"receiverName":"R"})");
    ASSERT_TRUE(ack.ok()) << ack.error().description();
    // Comparing with a record that sets just these three fields shows that the absent optionals
    // stay unset.
    EXPECT_EQ(*ack, (HelloAckPayload{.accepted = true, .acceptedProtocolVersion = 2, .receiverName = "R"}));

    // Null and absent mean the same for an optional field. The unknown key holds an object with an
    // array, so skipping it means skipping a whole nested value.
    auto nullAck = decodeText(decodeHelloAckPayload, R"({"accepted":false,"acceptedProtocolVersion":2,
        "receiverName":"R","reason":null,"displayMetrics":null,"negotiatedVideoTransport":null,
        "futureField":{"nested":[1,2,3]}})");
    ASSERT_TRUE(nullAck.ok()) << nullAck.error().description();
    EXPECT_EQ(*nullAck, (HelloAckPayload{.accepted = false, .acceptedProtocolVersion = 2, .receiverName = "R"}));

    // A scale factor written as the integer 2 is accepted for a floating-point field. Null and
    // unknown keys are tolerated inside the nested record as well.
    auto metrics = decodeText(decodeHelloAckPayload, R"({"accepted":true,"acceptedProtocolVersion":2,
        "receiverName":"R","displayMetrics":{"logicalWidth":1,"logicalHeight":2,"pixelWidth":3,
        "pixelHeight":4,"backingScaleFactor":2,"refreshRateHz":null,"hdr":true}})");
    ASSERT_TRUE(metrics.ok()) << metrics.error().description();
    ASSERT_TRUE(metrics->displayMetrics.has_value());
    EXPECT_EQ(
        *metrics->displayMetrics,
        (ReceiverDisplayMetrics{
            .logicalWidth = 1, .logicalHeight = 2, .pixelWidth = 3, .pixelHeight = 4, .backingScaleFactor = 2.0}));

    // Every optional heartbeat field is given as null, and the result has to equal a record where
    // only the transmit time is set.
    auto heartbeat = decodeText(decodeHeartbeatPayload, R"({"transmitTimestampNanoseconds":5,
        "originTimestampNanoseconds":null,"receiveTimestampNanoseconds":null,"renderedFrameIndex":null,
        "renderedFrameSenderTimestampNanoseconds":null,"renderedFrameSenderEncodeTimestampNanoseconds":null,
        "renderedFrameReceiverArrivalTimestampNanoseconds":null,"renderedFrameReceiverTimestampNanoseconds":null,
        "extra":"x"})");
    ASSERT_TRUE(heartbeat.ok()) << heartbeat.error().description();
    EXPECT_EQ(*heartbeat, HeartbeatPayload{.transmitTimestampNanoseconds = 5});

    auto request = decodeText(decodeKeyFrameRequestPayload,
                              R"({"failedFrameIndex":null,"reason":null,"requestedAtNanoseconds":1,"x":null})");
    ASSERT_TRUE(request.ok()) << request.error().description();
    EXPECT_EQ(*request, KeyFrameRequestPayload{.requestedAtNanoseconds = 1});

    // Integer coordinates 0 and 1 are accepted as doubles, and a null appearance leaves the field
    // unset. A null ownershipIntent, in contrast, is refused below because that field is required.
    auto cursor = decodeText(decodeCursorStatePayload, R"({"timestampNanoseconds":1,"normalizedX":0,
        "normalizedY":1,"isVisible":false,"ownershipIntent":"hidden","appearance":null})");
    ASSERT_TRUE(cursor.ok()) << cursor.error().description();
    EXPECT_FALSE(cursor->appearance.has_value());
    EXPECT_EQ(cursor->ownershipIntent, CursorOwnershipIntent::hidden);

    // An empty payload string is valid Base64 for zero bytes, so the envelope decodes to an empty
    // payload instead of failing.
    auto envelope = decodeText(decodeNetworkEnvelope,
                               R"({"version":2,"type":4,"sequenceNumber":0,"payload":"","compressed":false})");
    ASSERT_TRUE(envelope.ok()) << envelope.error().description();
    EXPECT_EQ(envelope->type, MessageType::videoFrame);
    EXPECT_TRUE(envelope->payload.empty());
}

TEST(ControlMessageJSON, UnsignedExtremesDecodeExactly) {
    // The first number is 2^64 - 1. Read through a double it would round to 2^64 and no longer
    // fit. The origin time of 0 has to arrive as a set field, since an unset optional does not
    // equal 0.
    auto heartbeat = decodeText(decodeHeartbeatPayload, R"({"transmitTimestampNanoseconds":18446744073709551615,
        "originTimestampNanoseconds":0})");
    ASSERT_TRUE(heartbeat.ok()) << heartbeat.error().description();
    EXPECT_EQ(heartbeat->transmitTimestampNanoseconds, kMaxU64);
    EXPECT_EQ(heartbeat->originTimestampNanoseconds, 0u);

    // 65535 is the last version that fits, one below the 65536 refused in the next test. The
    // payload "e30=" decodes to the two characters of an empty JSON object.
    auto envelope = decodeText(decodeNetworkEnvelope,
                               R"({"version":65535,"type":3,"sequenceNumber":18446744073709551615,"payload":"e30="})");
    ASSERT_TRUE(envelope.ok()) << envelope.error().description();
    EXPECT_EQ(envelope->version, 65535);
    EXPECT_EQ(envelope->sequenceNumber, kMaxU64);
    EXPECT_EQ(envelope->payload.str(), "{}");

    // The encoder must write all twenty digits. An exponent form or a rounded number would make
    // this search come back empty-handed.
    EXPECT_NE(encoded(HeartbeatPayload{.transmitTimestampNanoseconds = kMaxU64}).str().find("18446744073709551615"),
              std::string::npos);
}

using FailureOf = std::function<std::optional<Error>(std::string_view)>;

// The decoders return results of different types. This wraps each into one common function type
// that yields the error, or nullopt when the text decoded after all, so a single table can drive
// them.
template <class F> FailureOf failureOf(F decoder) {
    return [decoder](std::string_view text) -> std::optional<Error> {
        auto result = decodeText(decoder, text);
        if (result.ok()) return std::nullopt;
        return result.error();
    };
}

// Each input must fail as a whole, as a DecodingError whose description
// names the offending key (when there is one to name).
TEST(ControlMessageJSON, RejectsWhatDoesNotMatchTheRecord) {
    // The cases below hold pointers to these wrappers, so they need names and have to outlive the
    // table.
    const FailureOf envelope = failureOf(decodeNetworkEnvelope);
    const FailureOf hello = failureOf(decodeHelloPayload);
    const FailureOf ack = failureOf(decodeHelloAckPayload);
    const FailureOf heartbeat = failureOf(decodeHeartbeatPayload);
    const FailureOf request = failureOf(decodeKeyFrameRequestPayload);
    const FailureOf cursor = failureOf(decodeCursorStatePayload);
    struct Case {
        const FailureOf* decoder;
        std::string json;
        // The key the description must contain. An empty mention is found in any text, so such a
        // case checks only that decoding fails with a described error of the right domain.
        std::string mention;
    };
    // Four valid cursor fields without the outer braces. A case adds the rest, so the mistake it
    // adds is the only one in the document.
    const std::string cursorHead = R"("timestampNanoseconds":1,"normalizedX":0.5,"normalizedY":0.5,"isVisible":true)";
    // Many inputs sit just past a limit: 257 would be 1 in a single byte, 65536 would be 0 in 16
    // bits, 18446744073709551616 is 2^64 and 9223372036854775808 is 2^63. Among the payloads,
    // "e30" lacks its padding, another has a newline at the end, and "-_8=" uses characters from
    // the URL variant of Base64. A second document after the first is refused too, as are 1e400,
    // which no double can hold, and a name holding a byte that is not UTF-8.
    const std::vector<Case> cases = {
        // envelope: type range, integer widths, Base64, types, required keys
        {&envelope, R"({"version":2,"type":0,"sequenceNumber":1,"payload":""})", "type"},
        {&envelope, R"({"version":2,"type":7,"sequenceNumber":1,"payload":""})", "type"},
        {&envelope, R"({"version":2,"type":257,"sequenceNumber":1,"payload":""})", "type"},
        {&envelope, R"({"version":2,"type":-1,"sequenceNumber":1,"payload":""})", "type"},
        {&envelope, R"({"version":2,"type":1.5,"sequenceNumber":1,"payload":""})", "type"},
        {&envelope, R"({"version":65536,"type":1,"sequenceNumber":1,"payload":""})", "version"},
        {&envelope, R"({"version":-1,"type":1,"sequenceNumber":1,"payload":""})", "version"},
        {&envelope, R"({"version":"2","type":1,"sequenceNumber":1,"payload":""})", "version"},
        {&envelope, R"({"version":2,"type":1,"sequenceNumber":18446744073709551616,"payload":""})", "sequenceNumber"},
        {&envelope, R"({"version":2,"type":1,"sequenceNumber":-1,"payload":""})", "sequenceNumber"},
        {&envelope, R"({"version":2,"type":1,"payload":""})", "sequenceNumber"},
        {&envelope, R"({"version":2,"type":1,"sequenceNumber":1,"payload":"e30"})", "payload"},
        {&envelope, R"({"version":2,"type":1,"sequenceNumber":1,"payload":"e30=\n"})", "payload"},
        {&envelope, R"({"version":2,"type":1,"sequenceNumber":1,"payload":"not base64!"})", "payload"},
        {&envelope, R"({"version":2,"type":1,"sequenceNumber":1,"payload":"-_8="})", "payload"},
        {&envelope, R"({"version":2,"type":1,"sequenceNumber":1,"payload":12})", "payload"},
        {&envelope, R"({"version":2,"type":1,"sequenceNumber":1,"payload":null})", "payload"},
        {&envelope, R"({"version":2,"type":1,"sequenceNumber":1,"payload":"e30="} {})", ""},
        // hello: enumeration values, integer ranges, types
        {&hello, R"({"senderName":"a","requestedProtocolVersion":2,"preferredVideoTransport":"TCP",
                     "targetWidth":1,"targetHeight":1})",
         "preferredVideoTransport"},
        {&hello, R"({"senderName":"a","requestedProtocolVersion":2,"preferredVideoTransport":"quic",
                     "targetWidth":1,"targetHeight":1})",
         "preferredVideoTransport"},
        {&hello, R"({"senderName":"a","requestedProtocolVersion":2,"preferredVideoTransport":0,
                     "targetWidth":1,"targetHeight":1})",
         "preferredVideoTransport"},
        {&hello, R"({"senderName":5,"requestedProtocolVersion":2,"targetWidth":1,"targetHeight":1})", "senderName"},
        {&hello, R"({"senderName":"a","requestedProtocolVersion":65536,"targetWidth":1,"targetHeight":1})",
         "requestedProtocolVersion"},
        {&hello, R"({"senderName":"a","requestedProtocolVersion":2,"targetWidth":9223372036854775808,
                     "targetHeight":1})",
         "targetWidth"},
        {&hello, R"({"senderName":"a","requestedProtocolVersion":2,"targetWidth":1.5,"targetHeight":1})",
         "targetWidth"},
        {&hello, R"({"senderName":"a","requestedProtocolVersion":2,"targetWidth":1,"targetHeight":"1"})",
         "targetHeight"},
        // hello ack
        {&ack, R"({"accepted":true,"acceptedProtocolVersion":2})", "receiverName"},
        {&ack, R"({"accepted":true,"acceptedProtocolVersion":2,"receiverName":null})", "receiverName"},
        {&ack, R"({"accepted":"true","acceptedProtocolVersion":2,"receiverName":"R"})", "accepted"},
        {&ack, R"({"accepted":1,"acceptedProtocolVersion":2,"receiverName":"R"})", "accepted"},
        {&ack, R"({"accepted":true,"acceptedProtocolVersion":2,"receiverName":"R","reason":7})", "reason"},
        {&ack, R"({"accepted":true,"acceptedProtocolVersion":2,"receiverName":"R","displayMetrics":[]})",
         "displayMetrics"},
        {&ack, R"({"accepted":true,"acceptedProtocolVersion":2,"receiverName":"R","displayMetrics":
                   {"logicalWidth":1,"logicalHeight":1,"pixelWidth":1,"pixelHeight":1}})",
         "backingScaleFactor"},
        {&ack, R"({"accepted":true,"acceptedProtocolVersion":2,"receiverName":"R","displayMetrics":
                   {"logicalWidth":1,"logicalHeight":1,"pixelWidth":1,"pixelHeight":1,"backingScaleFactor":"2"}})",
         "backingScaleFactor"},
        {&ack, R"({"accepted":true,"acceptedProtocolVersion":2,"receiverName":"R","negotiatedVideoTransport":"UDP"})",
         "negotiatedVideoTransport"},
        // heartbeat: an optional key present with a wrong value fails too
        {&heartbeat, R"({"transmitTimestampNanoseconds":"1"})", "transmitTimestampNanoseconds"},
        {&heartbeat, R"({"transmitTimestampNanoseconds":-1})", "transmitTimestampNanoseconds"},
        {&heartbeat, R"({"transmitTimestampNanoseconds":18446744073709551616})", "transmitTimestampNanoseconds"},
        {&heartbeat, R"({"transmitTimestampNanoseconds":1,"originTimestampNanoseconds":"x"})",
         "originTimestampNanoseconds"},
        {&heartbeat, R"({"transmitTimestampNanoseconds":1,"renderedFrameIndex":-5})", "renderedFrameIndex"},
        {&heartbeat, R"({"originTimestampNanoseconds":1})", "transmitTimestampNanoseconds"},
        // key-frame request
        {&request, R"({"failedFrameIndex":3})", "requestedAtNanoseconds"},
        {&request, R"({"failedFrameIndex":true,"requestedAtNanoseconds":1})", "failedFrameIndex"},
        // cursor state
        {&cursor, "{" + cursorHead + R"(,"ownershipIntent":"Remote"})", "ownershipIntent"},
        {&cursor, "{" + cursorHead + R"(,"ownershipIntent":null})", "ownershipIntent"},
        {&cursor, "{" + cursorHead + R"(,"ownershipIntent":0})", "ownershipIntent"},
        {&cursor, R"({"timestampNanoseconds":1,"normalizedX":"0.5","normalizedY":0.5,"isVisible":true,
                      "ownershipIntent":"remote"})",
         "normalizedX"},
        {&cursor, R"({"timestampNanoseconds":1,"normalizedX":0.5,"normalizedY":0.5,"isVisible":1,
                      "ownershipIntent":"remote"})",
         "isVisible"},
        {&cursor, "{" + cursorHead + R"(,"ownershipIntent":"remote","appearance":{"signature":1}})", "pngData"},
        {&cursor, "{" + cursorHead + R"(,"ownershipIntent":"remote","appearance":{"signature":1,"pngData":"!!!!",
                  "widthPoints":1,"heightPoints":1,"hotSpotX":0,"hotSpotY":0}})",
         "pngData"},
        {&cursor, "{" + cursorHead + R"(,"ownershipIntent":"remote","appearance":{"signature":1,"pngData":5,
                  "widthPoints":1,"heightPoints":1,"hotSpotX":0,"hotSpotY":0}})",
         "pngData"},
        {&cursor, "{" + cursorHead + R"(,"ownershipIntent":"remote","appearance":"x"})", "appearance"},
        // documents that are not the expected object at all
        {&envelope, "", ""},
        {&envelope, "{", ""},
        {&envelope, "[]", ""},
        {&envelope, "null", ""},
        {&heartbeat, "2", ""},
        {&cursor, R"({"timestampNanoseconds":1,"normalizedX":1e400,"normalizedY":0,"isVisible":true,
                      "ownershipIntent":"remote"})",
         ""},
        {&hello, "{\"senderName\":\"\xff\",\"requestedProtocolVersion\":2,\"targetWidth\":1,\"targetHeight\":1}", ""},
    };
    for (const Case& c : cases) {
        const std::string& input = c.json;
        std::optional<Error> error = (*c.decoder)(input);
        // Stops the whole test at the first input that decodes, because the checks below read the
        // error. The input is printed since the cases have no names.
        ASSERT_TRUE(error.has_value()) << "decoded: " << input;
        EXPECT_EQ(error->domain(), "DecodingError") << input;
        EXPECT_FALSE(error->description().empty()) << input;
        // Looks for the key anywhere in the description, so the wording may change as long as the
        // key is still named.
        EXPECT_NE(error->description().find(c.mention), std::string::npos)
            << input << " gave: " << error->description();
    }
}

// Encoding must fail rather than write null or an out-of-range literal the
// receiver cannot read back.
TEST(ControlMessageJSON, NonFiniteDoublesMakeEncodingFail) {
    // encode is a function so that each value is built and encoded only when the loop reaches its
    // case. key is the field the error has to name.
    struct Case {
        std::string key;
        std::function<Result<Bytes>()> encode;
    };
    // Returns a function that builds a valid state, applies one change and encodes the result. The
    // changed field is then the only one that can make encoding fail.
    auto cursorWith = [](auto mutate) {
        return [mutate]() {
            // The appearance has to be set before mutate runs, since two of the cases write
            // through it.
            CursorStatePayload state{.normalizedX = 0.5, .normalizedY = 0.5, .appearance = arrowAppearance()};
            mutate(state);
            return encodeJSON(state);
        };
    };
    auto ackWith = [](auto mutate) {
        return [mutate]() {
            // Sets the metrics first, because mutate receives a reference to the record inside the
            // optional.
            HelloAckPayload ack{.receiverName = "R", .displayMetrics = ReceiverDisplayMetrics{}};
            mutate(*ack.displayMetrics);
            return encodeJSON(ack);
        };
    };
    // NaN and both infinities are covered, in top-level fields, in the nested picture and metrics,
    // and in an optional field. One bad number deep inside has to fail the whole message.
    const std::vector<Case> cases = {
        {"normalizedX", cursorWith([](CursorStatePayload& s) { s.normalizedX = kNaN; })},
        {"normalizedX", cursorWith([](CursorStatePayload& s) { s.normalizedX = kInf; })},
        {"normalizedX", cursorWith([](CursorStatePayload& s) { s.normalizedX = -kInf; })},
        {"normalizedY", cursorWith([](CursorStatePayload& s) { s.normalizedY = kNaN; })},
        {"widthPoints", cursorWith([](CursorStatePayload& s) { s.appearance->widthPoints = kInf; })},
        {"hotSpotY", cursorWith([](CursorStatePayload& s) { s.appearance->hotSpotY = kNaN; })},
        {"backingScaleFactor", ackWith([](ReceiverDisplayMetrics& m) { m.backingScaleFactor = kNaN; })},
        {"backingScaleFactor", ackWith([](ReceiverDisplayMetrics& m) { m.backingScaleFactor = kInf; })},
        {"refreshRateHz", ackWith([](ReceiverDisplayMetrics& m) { m.refreshRateHz = -kInf; })},
    };
    for (const Case& c : cases) {
        Result<Bytes> result = c.encode();
        // The message is evaluated only if this check fails, which means that encoding succeeded
        // and there is text to print.
        ASSERT_FALSE(result.ok()) << c.key << " encoded as " << result->str();
        EXPECT_EQ(result.error().domain(), "EncodingError");
        EXPECT_NE(result.error().description().find(c.key), std::string::npos) << result.error().description();
    }

    // Extremes that are finite still encode and come back unchanged.
    CursorStatePayload extreme{.normalizedX = std::numeric_limits<double>::max(),
                               .normalizedY = std::numeric_limits<double>::denorm_min()};
    // The largest double is near 1.8e308 and the smallest above zero near 4.9e-324. The second is
    // lost if writing or reading rounds tiny values to zero.
    expectRoundTrip(extreme, decodeCursorStatePayload);
}

} // namespace
} // namespace pravex

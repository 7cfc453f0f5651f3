/*
 * Pins the texts, numbers and error contents that both ends of the protocol have to agree on.
 * expectRawValues() runs a table of values through toString and the matching parser, so each
 * listed pair is checked in both directions, and a second test feeds the same parsers text they
 * must refuse. The remaining tests fix the numeric message types, the order in which pipeline
 * preferences and cursor intents are listed, and what an unsupported-version error carries.
 */
#include "protocol/media_types.hpp"
#include "protocol/network_protocol.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace pravex {
namespace {

using namespace NetworkProtocol;

// Each value and the exact text it travels as, both ways.
template <class Value, class Parse>
void expectRawValues(const std::vector<std::pair<Value, std::string>>& table, Parse parse) {
    // The caller names Value explicitly because it cannot be deduced from a braced table. A value
    // added to an enumeration is covered only once it is added to its table as well.
    for (const auto& [value, text] : table) {
        EXPECT_EQ(toString(value), text);
        EXPECT_EQ(parse(text), value) << text;
    }
}

TEST(RawValues, EveryValueHasItsFixedText) {
    expectRawValues<VideoCodec>(
        {{VideoCodec::h264AVCC, "h264AVCC"}, {VideoCodec::hevcAVCC, "hevcAVCC"}, {VideoCodec::rawBGRA, "rawBGRA"}},
        videoCodecFromString);
    expectRawValues<PixelFormat>({{PixelFormat::bgra8, "bgra8"},
                                  {PixelFormat::yuv420, "yuv420"},
                                  {PixelFormat::yuv422UYVY, "yuv422UYVY"},
                                  {PixelFormat::yuv422YUYV, "yuv422YUYV"}},
                                 pixelFormatFromString);
    expectRawValues<VideoTransportMode>({{VideoTransportMode::tcp, "tcp"}, {VideoTransportMode::udp, "udp"}},
                                        videoTransportModeFromString);
    expectRawValues<StreamingPipelinePreference>({{StreamingPipelinePreference::automatic, "automatic"},
                                                  {StreamingPipelinePreference::nativeDirect, "nativeDirect"},
                                                  {StreamingPipelinePreference::adaptiveUpscale, "adaptiveUpscale"}},
                                                 streamingPipelinePreferenceFromString);
    expectRawValues<StreamingPipelineMode>({{StreamingPipelineMode::nativeDirect, "nativeDirect"},
                                            {StreamingPipelineMode::adaptiveUpscale, "adaptiveUpscale"}},
                                           streamingPipelineModeFromString);
    expectRawValues<CursorOwnershipIntent>({{CursorOwnershipIntent::remote, "remote"},
                                            {CursorOwnershipIntent::localHandoff, "localHandoff"},
                                            {CursorOwnershipIntent::hidden, "hidden"}},
                                           cursorOwnershipIntentFromString);
}

// The receiver compares raw values byte for byte, so near misses must not
// be accepted as if they were listed.
TEST(RawValues, UnlistedOrMiscasedTextGivesNoValue) {
    // The parsers return optionals of different types. Reducing each result to whether there is a
    // value lets them share one table.
    auto parses = [](auto parse) { return [parse](std::string_view text) { return parse(text).has_value(); }; };
    // The near misses differ in case, in a trailing space or newline, or by being cut short. Some
    // are valid elsewhere: "automatic" is a pipeline preference but not a pipeline mode.
    const std::vector<std::pair<std::function<bool(std::string_view)>, std::vector<std::string>>> cases = {
        {parses(pixelFormatFromString), {"yuv422uyvy", "YUV420", "bgra", "", "yuv420 ", "nv12"}},
        {parses(videoCodecFromString), {"hevcavcc", "HEVCAVCC", "hevc", "", "h264AVCC\n"}},
        {parses(videoTransportModeFromString), {"TCP", "quic", ""}},
        {parses(streamingPipelinePreferenceFromString), {"Automatic", "native", ""}},
        {parses(streamingPipelineModeFromString), {"automatic", "NativeDirect", ""}},
        {parses(cursorOwnershipIntentFromString), {"localhandoff", "Remote", ""}},
    };
    for (const auto& [parsesText, texts] : cases) {
        for (const std::string& text : texts)
            EXPECT_FALSE(parsesText(text)) << '"' << text << '"';
    }
}

TEST(ProtocolEnumerations, MessageTypeFromRawAcceptsOnlyOneToSix) {
    struct Case {
        std::uint64_t raw;
        std::optional<MessageType> expected;
    };
    // The raw value is 64 bits wide, and 257 cut down to one byte would be 1, the number of hello.
    // The range must therefore be checked before any narrowing.
    for (const Case& c : std::vector<Case>{{0, std::nullopt},
                                           {1, MessageType::hello},
                                           {2, MessageType::helloAck},
                                           {3, MessageType::heartbeat},
                                           {4, MessageType::videoFrame},
                                           {5, MessageType::requestKeyFrame},
                                           {6, MessageType::cursorState},
                                           {7, std::nullopt},
                                           {255, std::nullopt},
                                           {256 + 1, std::nullopt}}) {
        EXPECT_EQ(messageTypeFromRaw(c.raw), c.expected) << c.raw;
    }
}

TEST(ProtocolEnumerations, PipelinePreferencesListInPickerOrder) {
    std::vector<std::string> names;
    for (auto preference : kAllStreamingPipelinePreferences)
        names.emplace_back(toString(preference));
    // Comparing whole vectors fixes the number of entries along with their order, so a new
    // preference has to be added here too.
    EXPECT_EQ(names, (std::vector<std::string>{"automatic", "nativeDirect", "adaptiveUpscale"}));
}

// These positions are part of the cursor datagram, whose flag byte holds the position shifted left
// by one. Reordering the enumeration would change the bytes sent, for example 0x04 for an
// invisible cursor with hidden intent.
TEST(ProtocolEnumerations, CursorIntentPositionsFollowDeclarationOrder) {
    EXPECT_EQ(position(CursorOwnershipIntent::remote), 0);
    EXPECT_EQ(position(CursorOwnershipIntent::localHandoff), 1);
    EXPECT_EQ(position(CursorOwnershipIntent::hidden), 2);
}

TEST(ProtocolError, UnsupportedVersionCarriesReceivedAndExpected) {
    // With one argument the expected version defaults to 2, as the values and the description
    // below show.
    Error error = unsupportedVersion(3);
    EXPECT_EQ(error.domain(), "ProtocolError");
    EXPECT_EQ(error.code(), 0);
    // The order matters to whoever reads the values: the received version comes first, the
    // expected one second.
    EXPECT_EQ(error.values(), (std::vector<std::int64_t>{3, 2}));
    EXPECT_EQ(error.description(), "Unsupported protocol version 3 (expected 2)");

    // 65535 is the largest 16-bit version and must come through as a positive number, not as -1.
    Error wide = unsupportedVersion(65535, 2);
    EXPECT_EQ(wide.values(), (std::vector<std::int64_t>{65535, 2}));
    EXPECT_EQ(wide.description(), "Unsupported protocol version 65535 (expected 2)");
    // Both errors come from the same function and differ in the version received, which is enough
    // to make them unequal.
    EXPECT_FALSE(wide == error);
}

} // namespace
} // namespace pravex

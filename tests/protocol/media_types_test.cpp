#include "protocol/media_types.hpp"
#include "protocol/network_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pravex {
namespace {

using namespace NetworkProtocol;

TEST(MediaCodes, RawStringsRoundTrip) {
    for (auto codec : {VideoCodec::h264AVCC, VideoCodec::hevcAVCC, VideoCodec::rawBGRA}) {
        EXPECT_EQ(videoCodecFromString(toString(codec)), codec) << toString(codec);
    }
    for (auto format : {PixelFormat::bgra8, PixelFormat::yuv420, PixelFormat::yuv422UYVY, PixelFormat::yuv422YUYV}) {
        EXPECT_EQ(pixelFormatFromString(toString(format)), format) << toString(format);
    }
    EXPECT_EQ(toString(VideoCodec::hevcAVCC), "hevcAVCC");
    EXPECT_EQ(toString(PixelFormat::yuv422UYVY), "yuv422UYVY");
}

// The receiver compares raw values byte for byte, so near misses must not
// be accepted as if they were listed.
TEST(MediaCodes, UnlistedOrMiscasedStringsGiveNoValue) {
    for (std::string text : {"yuv422uyvy", "YUV420", "bgra", "", "yuv420 ", "nv12"}) {
        EXPECT_FALSE(pixelFormatFromString(text).has_value()) << text;
    }
    for (std::string text : {"hevcavcc", "HEVCAVCC", "hevc", "", "h264AVCC\n"}) {
        EXPECT_FALSE(videoCodecFromString(text).has_value()) << text;
    }
}

TEST(ProtocolEnumerations, MessageTypeFromRawAcceptsOnlyOneToSix) {
    struct Case {
        std::uint64_t raw;
        std::optional<MessageType> expected;
    };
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

TEST(ProtocolEnumerations, StringRawValuesRoundTripAndAreCaseSensitive) {
    for (auto mode : {VideoTransportMode::tcp, VideoTransportMode::udp}) {
        EXPECT_EQ(videoTransportModeFromString(toString(mode)), mode);
    }
    for (auto mode : {StreamingPipelineMode::nativeDirect, StreamingPipelineMode::adaptiveUpscale}) {
        EXPECT_EQ(streamingPipelineModeFromString(toString(mode)), mode);
    }
    for (auto intent :
         {CursorOwnershipIntent::remote, CursorOwnershipIntent::localHandoff, CursorOwnershipIntent::hidden}) {
        EXPECT_EQ(cursorOwnershipIntentFromString(toString(intent)), intent);
    }
    EXPECT_FALSE(videoTransportModeFromString("TCP").has_value());
    EXPECT_FALSE(streamingPipelinePreferenceFromString("Automatic").has_value());
    EXPECT_FALSE(streamingPipelineModeFromString("automatic").has_value());
    EXPECT_FALSE(cursorOwnershipIntentFromString("localhandoff").has_value());
}

TEST(ProtocolEnumerations, PipelinePreferencesListInPickerOrder) {
    std::vector<std::string> names;
    for (auto preference : kAllStreamingPipelinePreferences) {
        names.emplace_back(toString(preference));
        EXPECT_EQ(streamingPipelinePreferenceFromString(toString(preference)), preference);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"automatic", "nativeDirect", "adaptiveUpscale"}));
}

TEST(ProtocolEnumerations, CursorIntentPositionsFollowDeclarationOrder) {
    EXPECT_EQ(position(CursorOwnershipIntent::remote), 0);
    EXPECT_EQ(position(CursorOwnershipIntent::localHandoff), 1);
    EXPECT_EQ(position(CursorOwnershipIntent::hidden), 2);
}

TEST(ProtocolError, UnsupportedVersionCarriesReceivedAndExpected) {
    Error error = unsupportedVersion(3);
    EXPECT_EQ(error.domain(), "ProtocolError");
    EXPECT_EQ(error.code(), 0);
    EXPECT_EQ(error.values(), (std::vector<std::int64_t>{3, 2}));
    EXPECT_FALSE(error.description().empty());

    Error wide = unsupportedVersion(65535, 2);
    EXPECT_EQ(wide.values(), (std::vector<std::int64_t>{65535, 2}));
    EXPECT_NE(wide.description().find("65535"), std::string::npos) << wide.description();
    EXPECT_FALSE(wide == error);
}

} // namespace
} // namespace pravex

#pragma once
// A VideoEncoderPlatform whose sessions record what they are asked and let
// the test decide when and how each frame comes out. Output handlers run on
// the test's thread, inside complete(). Single-threaded: drive it from the
// test only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "media/video_encoder_platform.hpp"

namespace pravex::testing {

class FakeCompressionSession final : public CompressionSession {
public:
    struct PropertyCall {
        CompressionProperty key;
        CompressionPropertyValue value;
    };
    struct EncodeCall {
        std::shared_ptr<const PixelBuffer> image;
        MediaTime presentationTime;
        MediaTime duration;
        bool forceKeyFrame = false;
        OutputHandler handler;
        bool completed = false;
    };

    FakeCompressionSession(std::int32_t width, std::int32_t height,
                           std::map<CompressionProperty, std::int32_t> statuses)
        : width(width), height(height), propertyStatuses(std::move(statuses)) {}

    std::int32_t setProperty(CompressionProperty key, const CompressionPropertyValue& value) override;
    std::int32_t prepareToEncodeFrames() override;
    std::int32_t encodeFrame(std::shared_ptr<const PixelBuffer> image, MediaTime presentationTime, MediaTime duration,
                             bool forceKeyFrame, OutputHandler handler) override;
    void invalidate() override { ++invalidateCount; }

    // Calls the handler of the index-th accepted frame.
    void complete(std::size_t index, std::int32_t status, std::shared_ptr<const CompressedSample> sample);
    // Completes it with a valid sample of the given payload and sync flag.
    void completeWithPayload(std::size_t index, std::vector<std::uint8_t> payload, bool keyFrame);
    // The values the given property was set to, in order.
    std::vector<CompressionPropertyValue> valuesOf(CompressionProperty key) const;

    const std::int32_t width;
    const std::int32_t height;
    std::map<CompressionProperty, std::int32_t> propertyStatuses; // non-zero: setProperty fails with it
    std::int32_t encodeStatus = CompressionStatus::ok;            // non-zero: encodeFrame fails with it
    std::vector<PropertyCall> properties;
    std::size_t propertiesAtPrepare = 0;
    int prepareCount = 0;
    int invalidateCount = 0;
    std::vector<EncodeCall> encodes;
};

class FakeVideoEncoderPlatform final : public VideoEncoderPlatform {
public:
    Creation createCompressionSession(std::int32_t width, std::int32_t height, std::uint32_t codecType,
                                      const EncoderSpecification& requirements) override;

    FakeCompressionSession& lastSession() { return *sessions.back(); }

    std::int32_t creationStatus = CompressionStatus::ok; // non-zero: creation fails with it
    bool returnNoSession = false;                        // status 0 but no session
    std::map<CompressionProperty, std::int32_t> propertyStatuses;
    std::vector<std::shared_ptr<FakeCompressionSession>> sessions;
    std::vector<std::uint32_t> codecTypes;
    std::vector<EncoderSpecification> encoderRequirements;
    int creationAttempts = 0;
};

// Compressed bytes held in pieces, so that they must be copied out; copying
// fails with copyStatus when it is non-zero.
class FragmentedSampleDataBuffer final : public SampleDataBuffer {
public:
    FragmentedSampleDataBuffer(std::vector<std::uint8_t> bytes, std::size_t firstPiece, std::int32_t copyStatus)
        : bytes_(std::move(bytes)), firstPiece_(firstPiece), copyStatus_(copyStatus) {}
    std::size_t dataLength() const override { return bytes_.size(); }
    Contiguous dataPointer() const override { return {CompressionStatus::ok, firstPiece_, bytes_.data()}; }
    std::int32_t copyDataBytes(std::size_t offset, std::size_t length, std::uint8_t* destination) const override;

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t firstPiece_;
    std::int32_t copyStatus_;
};

// A sample with the payload in one piece and NotSync = !keyFrame.
std::shared_ptr<CompressedSample> makeSample(std::vector<std::uint8_t> payload, bool keyFrame);

} // namespace pravex::testing

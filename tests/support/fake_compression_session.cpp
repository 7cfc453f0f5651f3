/*
 * Records what an encoder asks of its compression sessions and returns the statuses the test has
 * chosen. The platform creates sessions and lists them; a session keeps every property call and
 * accepted frame, and encodeFrame stores the output handler instead of calling it. The test later
 * picks a frame by index and completes it, which runs that handler inside the call.
 */
#include "support/fake_compression_session.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace pravex::testing {

std::int32_t FakeCompressionSession::setProperty(CompressionProperty key, const CompressionPropertyValue& value) {
    // Recorded before the status is looked up, so valuesOf also returns values whose setting
    // failed.
    properties.push_back({key, value});
    auto found = propertyStatuses.find(key);
    return found == propertyStatuses.end() ? CompressionStatus::ok : found->second;
}

std::int32_t FakeCompressionSession::prepareToEncodeFrames() {
    ++prepareCount;
    // Separates early settings from late ones: with 5 recorded here and 7 at the end, entries 5
    // and 6 were set after preparation. A repeated call overwrites the count.
    propertiesAtPrepare = properties.size();
    return CompressionStatus::ok;
}

std::int32_t FakeCompressionSession::encodeFrame(std::shared_ptr<const PixelBuffer> image, MediaTime presentationTime,
                                                 MediaTime duration, bool forceKeyFrame, OutputHandler handler) {
    // A refused frame is not recorded and its handler is never called, so indexes count accepted
    // frames only: if the third of four calls is refused, the fourth has index 2.
    if (encodeStatus != CompressionStatus::ok) return encodeStatus;
    encodes.push_back({std::move(image), presentationTime, duration, forceKeyFrame, std::move(handler), false});
    return CompressionStatus::ok;
}

void FakeCompressionSession::complete(std::size_t index, std::int32_t status,
                                      std::shared_ptr<const CompressedSample> sample) {
    if (index >= encodes.size()) {
        ADD_FAILURE() << "no frame " << index << " was submitted";
        return;
    }
    EncodeCall& call = encodes[index];
    if (call.completed) {
        ADD_FAILURE() << "frame " << index << " completed twice";
        return;
    }
    // Marked before the handler runs, so a nested completion of the same frame from inside the
    // handler is reported as a duplicate.
    call.completed = true;
    call.handler(status, std::move(sample));
}

void FakeCompressionSession::completeWithPayload(std::size_t index, std::vector<std::uint8_t> payload, bool keyFrame) {
    complete(index, CompressionStatus::ok, makeSample(std::move(payload), keyFrame));
}

std::vector<CompressionPropertyValue> FakeCompressionSession::valuesOf(CompressionProperty key) const {
    std::vector<CompressionPropertyValue> values;
    for (const auto& call : properties) {
        if (call.key == key) values.push_back(call.value);
    }
    return values;
}

VideoEncoderPlatform::Creation
FakeVideoEncoderPlatform::createCompressionSession(std::int32_t width, std::int32_t height, std::uint32_t codecType,
                                                   const EncoderSpecification& requirements) {
    // Counted and recorded before any failure is chosen, so refused attempts show up too, while
    // sessions holds only those really made.
    ++creationAttempts;
    codecTypes.push_back(codecType);
    encoderRequirements.push_back(requirements);
    if (creationStatus != CompressionStatus::ok) return {creationStatus, nullptr};
    if (returnNoSession) return {CompressionStatus::ok, nullptr};
    // The session gets its own copy of the statuses; later changes to the platform's map affect
    // only sessions made afterwards.
    auto session = std::make_shared<FakeCompressionSession>(width, height, propertyStatuses);
    sessions.push_back(session);
    return {CompressionStatus::ok, session};
}

std::int32_t FragmentedSampleDataBuffer::copyDataBytes(std::size_t offset, std::size_t length,
                                                       std::uint8_t* destination) const {
    if (copyStatus_ != CompressionStatus::ok) return copyStatus_;
    // Comparing with the remaining size avoids the wrap-around that offset + length could suffer.
    // With 10 bytes, offset 8 and length 3 fail because 3 > 2, while offset 10 with length 0
    // passes.
    if (offset > bytes_.size() || length > bytes_.size() - offset) return CompressionStatus::invalidParameter;
    std::memcpy(destination, bytes_.data() + offset, length);
    return CompressionStatus::ok;
}

std::shared_ptr<CompressedSample> makeSample(std::vector<std::uint8_t> payload, bool keyFrame) {
    auto sample = std::make_shared<CompressedSample>();
    sample->dataBuffer = std::make_shared<ContiguousSampleDataBuffer>(std::move(payload));
    sample->attachments = std::vector<SampleAttachments>{SampleAttachments{.notSync = !keyFrame}};
    return sample;
}

} // namespace pravex::testing

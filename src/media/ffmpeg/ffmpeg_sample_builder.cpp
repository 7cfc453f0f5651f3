/*
 * Rewrites one encoder packet as a sample by walking its NAL units once. Parameter sets go into a
 * store that outlives the packet; the rest is appended to the payload.
 */
#include "media/ffmpeg/ffmpeg_sample_builder.hpp"

#include <vector>

#include "media/ffmpeg/hevc_nal_units.hpp"

namespace pravex::ffmpeg {

std::shared_ptr<CompressedSample> SampleBuilder::build(const AVPacket& packet) {
    std::vector<std::uint8_t> payload;
    // The slack covers 3-byte start codes, each of which grows by one byte as a 4-byte length
    // prefix.
    payload.reserve(static_cast<std::size_t>(packet.size) + 64);
    bool irap = false;
    for (auto nal : hevc::splitAnnexB({packet.data, static_cast<std::size_t>(packet.size)})) {
        const int type = hevc::nalUnitType(nal);
        if (type >= hevc::kNalTypeVPS && type <= hevc::kNalTypePPS) {
            // VPS, SPS and PPS are types 32, 33 and 34, giving slots 0, 1 and 2.
            parameterSets_[static_cast<std::size_t>(type - hevc::kNalTypeVPS)] = Bytes(nal.data(), nal.size());
            continue;
        }
        irap = irap || hevc::isIrap(type);
        hevc::appendLengthPrefixed(payload, nal);
    }
    const bool keyFrame = irap || (packet.flags & AV_PKT_FLAG_KEY) != 0;

    auto sample = std::make_shared<CompressedSample>();
    sample->dataBuffer = std::make_shared<ContiguousSampleDataBuffer>(std::move(payload));
    sample->attachments = std::vector<SampleAttachments>{SampleAttachments{.notSync = !keyFrame}};
    // Copied for each sample, so packets without parameter sets still carry the latest ones.
    sample->formatDescription = HevcFormatDescription{parameterSets_};
    return sample;
}

} // namespace pravex::ffmpeg

#pragma once
// Turns the encoder's Annex-B packets into compressed samples: the access
// unit as 4-byte length-prefixed NAL units without VPS, SPS and PPS, which
// are kept and given as the sample's parameter sets (the latest of each seen
// on this session), and the key-frame flag.

#include <array>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "media/video_encoder_platform.hpp"

extern "C" {
#include <libavcodec/packet.h>
}

namespace pravex::ffmpeg {

class SampleBuilder {
public:
    std::shared_ptr<CompressedSample> build(const AVPacket& packet);

private:
    std::array<std::optional<Bytes>, 3> parameterSets_;
};

} // namespace pravex::ffmpeg

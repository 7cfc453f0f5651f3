/*
 * Makes the encoder service over FFmpeg, with a new platform object for every call.
 */
#include "media/encoder_service.hpp"
#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"
#include "session/linux/backends.hpp"

namespace pravex {

std::shared_ptr<EncoderServiceInterface> makeEncoderService() {
    return EncoderService::create(std::make_shared<ffmpeg::FfmpegVideoEncoderPlatform>());
}

} // namespace pravex

#pragma once
// Getting a captured image into an opened encoder: NV12 is copied (or split
// into the two chroma planes libx265 takes), BGRA converted to BT.709 limited
// range, and for VAAPI the result is uploaded to a GPU surface.

#include "media/ffmpeg/ffmpeg_opened_encoder.hpp"
#include "media/pixel_buffer.hpp"

namespace pravex::ffmpeg {

// The image has the session's size and a layout that can be read whole.
bool imageIsUsable(const PixelBuffer& image, int width, int height);

// Writes a usable image into the encoder's input frame and gives the frame
// to send: that input frame, or for VAAPI a surface of its pool, kept alive
// by upload. FFmpeg's status.
int fillEncoderInput(OpenedEncoder& encoder, const PixelBuffer& image, FramePtr& upload, AVFrame*& frame);

} // namespace pravex::ffmpeg

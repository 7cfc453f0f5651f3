/*
 * Serves builds without a decoder: makeFrameDecoder() always returns null.
 */
#include "decoding/frame_decoder.hpp"

namespace pravex::receiver {

std::unique_ptr<FrameDecoder> makeFrameDecoder() { return nullptr; }

} // namespace pravex::receiver

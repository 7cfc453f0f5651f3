#pragma once
// Reads one buffer of a screen-cast stream into a VideoFrameView: the
// presentation time from the header, the damage regions, the cursor
// metadata, and the picture unless the chunk is empty or corrupted (then
// the buffer carries only the pointer) or smaller than the rows it claims.
// Everything read is checked against the sizes the buffer gives, so that a
// malformed buffer yields less, never a read outside it. Pure; used by
// PipeWireVideoConsumer on its loop's thread.

#include <cstdint>

#include "gnome/video_frame.hpp"

struct spa_buffer;

namespace pravex::gnome {

// The largest pointer picture taken. The cursor metadata's size is the
// producer's choice within the consumer's range, and mutter asks for exactly
// 384 x 384: the range must reach that far.
inline constexpr std::uint32_t kCursorPictureSide = 1024;

// `mapped`: where the first data block's memory is mapped (its data, or a
// DMA-BUF's mapping past its map offset); null when it is not. `size`: the
// negotiated picture size. `arrivalNanoseconds`: the presentation time of a
// buffer without one.
void readScreenCastBuffer(const spa_buffer& buffer, const std::uint8_t* mapped, VideoSize size,
                          std::uint64_t arrivalNanoseconds, VideoFrameView& frame);

// Brings the pointer's state up to a buffer's cursor metadata. A new picture
// is copied and numbered from nextSerial.
void updateCursorState(CursorState& state, const CursorView& view, std::uint64_t& nextSerial);

} // namespace pravex::gnome

#pragma once
// The latest picture of a screen-cast stream in memory of our own, and its
// conversion to NV12. A buffer of the stream is valid only while its frame
// handler runs, and an unchanged screen sends no more buffers, so each
// picture is copied here: only the rows its damage metadata names, or all
// of them where it names none. Converting brings an NV12 buffer of the
// pool up to the latest picture, converting only the rows changed since the
// picture that buffer holds; scaled (the output's size differs from the
// stream's by more than the odd row or column), the whole picture.
//
// Not thread-safe: the capture stream guards it.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "gnome/video_frame.hpp"
#include "media/x11/change_history.hpp"
#include "media/x11/nv12_buffer_pool.hpp"
#include "media/x11/row_bands.hpp"
#include "media/x11/swscale_converter.hpp"

namespace pravex::gnome {

class ScreenMirror {
public:
    // Changed rows are converted in at most this many runs; beyond that,
    // nearby runs are joined.
    static constexpr std::size_t kMaximumConvertBands = 16;

    // Takes the picture of a frame. False when the frame carries none (the
    // pointer only).
    bool take(const VideoFrameView& frame);

    bool hasPicture() const { return width_ > 0 && height_ > 0; }
    int width() const { return width_; }
    int height() const { return height_; }
    // The latest picture's presentation time and when it was copied here
    // (CLOCK_MONOTONIC nanoseconds).
    std::uint64_t presentationNanoseconds() const { return presentation_; }
    std::uint64_t copiedNanoseconds() const { return copied_; }
    // The rows of the latest picture that the last take() copied.
    const x11::RowBands& lastTakenRows() const { return lastTaken_; }

    // Brings the buffer up to the latest picture. Requires hasPicture().
    Status convertInto(const x11::Nv12BufferPool::Lease& lease);

private:
    std::vector<std::uint8_t> pixels_; // BGRx, width_ * 4 bytes a row
    int width_ = 0;
    int height_ = 0;
    std::uint64_t presentation_ = 0;
    std::uint64_t copied_ = 0;
    x11::RowBands lastTaken_;
    x11::RowBands unconverted_; // rows taken since the last conversion
    x11::ChangeHistory history_;
    std::unique_ptr<x11::SwscaleNv12Converter> scaler_;
};

} // namespace pravex::gnome

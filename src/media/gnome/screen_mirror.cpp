/*
 * Keeps a full copy of the stream's picture current and tracks which of its rows changed. take()
 * copies rows in and gathers them in unconverted_; convertInto() turns what was gathered into one
 * generation of history_ and asks it which rows the leased buffer lacks. A change of size resets
 * both, so buffers holding an older picture are then written whole.
 */
#include "media/gnome/screen_mirror.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/clock.hpp"
#include "media/x11/nv12_converter.hpp"

namespace pravex::gnome {

namespace {

// Bounds the copy to 16384 * 16384 * 4 bytes, 1 GiB, and lets both sides fit an int.
constexpr std::uint32_t kMaximumSide = 16384;

} // namespace

bool ScreenMirror::take(const VideoFrameView& frame) {
    // A stride shorter than a row (under 7680 bytes at width 1920), or a negative one, would make
    // the copy below read the wrong memory.
    if (!frame.pixels || frame.size.width == 0 || frame.size.height == 0 || frame.size.width > kMaximumSide ||
        frame.size.height > kMaximumSide || frame.bytesPerRow < static_cast<std::int64_t>(frame.size.width) * 4) {
        return false;
    }
    const int width = static_cast<int>(frame.size.width);
    const int height = static_cast<int>(frame.size.height);
    x11::RowBands rows;
    if (width != width_ || height != height_) {
        // Another size: a picture unrelated to the one before.
        pixels_.assign(static_cast<std::size_t>(width) * height * 4, 0);
        width_ = width;
        height_ = height;
        history_.forget();
        unconverted_.clear();
        scaler_.reset();
        rows = x11::RowBands::all(height);
    } else if (frame.hasDamage) {
        // Damage is kept as whole rows, clipped to the picture: y -5 with height 20 gives rows 0
        // to 15, end excluded. A region entirely left or right of the picture adds none. An empty
        // list copies nothing, yet the times still advance.
        for (const VideoRegion& region : frame.damage) {
            if (region.width == 0 || region.height == 0) continue;
            const std::int64_t left = region.x;
            const std::int64_t right = left + region.width;
            if (right <= 0 || left >= width) continue;
            const std::int64_t first = std::max<std::int64_t>(region.y, 0);
            const std::int64_t end = std::min<std::int64_t>(std::int64_t{region.y} + region.height, height);
            if (first < end) rows.add(static_cast<int>(first), static_cast<int>(end));
        }
    } else {
        rows = x11::RowBands::all(height);
    }

    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    for (const x11::RowBand& band : rows.bands()) {
        for (int row = band.first; row < band.end; ++row) {
            std::memcpy(pixels_.data() + static_cast<std::size_t>(row) * rowBytes,
                        frame.pixels + static_cast<std::int64_t>(row) * frame.bytesPerRow, rowBytes);
        }
    }
    // Adds to what earlier takes left, since several pictures may arrive between two conversions.
    // Must come before rows is moved from.
    unconverted_.add(rows);
    lastTaken_ = std::move(rows);
    presentation_ = frame.presentationNanoseconds;
    copied_ = uptimeNanoseconds();
    return true;
}

Status ScreenMirror::convertInto(const x11::Nv12BufferPool::Lease& lease) {
    if (!unconverted_.empty()) {
        history_.record(unconverted_);
        unconverted_.clear();
    }
    const std::int64_t bytesPerRow = static_cast<std::int64_t>(width_) * 4;
    const x11::BgrxImage source{pixels_.data(), bytesPerRow, width_, height_};
    const x11::Nv12Image& destination = lease.image;
    // Read before the lease's generation is overwritten, or nothing would seem changed. With
    // latest 7 and a buffer at 5, this is the union of the changes of 6 and 7.
    const auto changed = history_.changedSince(*lease.holds);
    *lease.holds = history_.latest();

    // The output's size is the stream's, or that rounded down to even: the
    // odd row or column is cropped rather than resampled.
    const int extraColumns = width_ - destination.width;
    const int extraRows = height_ - destination.height;
    // A 1367x769 picture into 1366x768 has one extra column and row, so it is cropped; a larger
    // difference, or a bigger output, is scaled.
    const bool crop = extraColumns >= 0 && extraColumns <= 1 && extraRows >= 0 && extraRows <= 1;
    if (!crop) {
        if (!scaler_) {
            auto scaler = x11::SwscaleNv12Converter::create(width_, height_, destination.width, destination.height);
            if (!scaler) return scaler.error();
            scaler_ = std::move(scaler.value());
        }
        scaler_->convert(source, destination);
        return Ok{};
    }
    if (!changed) {
        x11::convertBgrxToNv12(source, destination);
        return Ok{};
    }
    // The buffer holds an earlier picture: only the rows changed since then.
    const x11::RowBands bands = changed->forPicture(destination.height, kMaximumConvertBands);
    for (const x11::RowBand& band : bands.bands()) {
        const int rows = band.end - band.first;
        // Chroma has one row for two luma rows, so a band starting at luma row 10 writes from
        // chroma row 5; this needs an even band.first.
        x11::convertBgrxToNv12(x11::BgrxImage{source.data + band.first * bytesPerRow, bytesPerRow, source.width, rows},
                               x11::Nv12Image{destination.luma + band.first * destination.lumaBytesPerRow,
                                              destination.lumaBytesPerRow,
                                              destination.chroma + band.first / 2 * destination.chromaBytesPerRow,
                                              destination.chromaBytesPerRow, destination.width, rows});
    }
    return Ok{};
}

} // namespace pravex::gnome

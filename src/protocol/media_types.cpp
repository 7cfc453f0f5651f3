/*
 * Maps codec and pixel format values to text names and back through one table per enumeration, so
 * both directions share a single spelling.
 */
#include "protocol/media_types.hpp"

#include <array>
#include <utility>

namespace pravex {

namespace {

// The array size must equal the number of rows. A spare element would be value-initialized to the
// first enumerator with an empty name, and empty text would then parse as that codec.
constexpr std::array<std::pair<VideoCodec, std::string_view>, 3> kCodecs{{
    {VideoCodec::h264AVCC, "h264AVCC"},
    {VideoCodec::hevcAVCC, "hevcAVCC"},
    {VideoCodec::rawBGRA, "rawBGRA"},
}};

constexpr std::array<std::pair<PixelFormat, std::string_view>, 4> kFormats{{
    {PixelFormat::bgra8, "bgra8"},
    {PixelFormat::yuv420, "yuv420"},
    {PixelFormat::yuv422UYVY, "yuv422UYVY"},
    {PixelFormat::yuv422YUYV, "yuv422YUYV"},
}};

template <class E, std::size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, name] : table) {
        if (v == value) return name;
    }
    // A value without a row yields an empty view, since the compiler does not tie the table to the
    // enumeration.
    return {};
}

template <class E, std::size_t N>
std::optional<E> valueOf(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [v, name] : table) {
        if (name == text) return v;
    }
    return std::nullopt;
}

} // namespace

std::string_view toString(VideoCodec codec) { return nameOf(kCodecs, codec); }
std::string_view toString(PixelFormat format) { return nameOf(kFormats, format); }
std::optional<VideoCodec> videoCodecFromString(std::string_view text) { return valueOf(kCodecs, text); }
std::optional<PixelFormat> pixelFormatFromString(std::string_view text) { return valueOf(kFormats, text); }

} // namespace pravex

#pragma once
// The receiver's view of a video decoder. The program builds with or without
// the HEVC decoder library; makeFrameDecoder() returns null in the latter
// case and the receiver then treats a frame as shown when it arrives.
// A decoder lives on the receiver's io thread and serves one stream: a new
// connection gets a fresh one.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/binary_wire.hpp"

namespace pravex::receiver {

// A decoded picture that cannot be given as RGB.
enum class HevcPictureError : std::int64_t { cannotConvert = 1 };
constexpr std::string_view errorDomain(HevcPictureError) { return "HevcPicture"; }

// 8-bit RGB rows without padding.
struct RgbImage {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// A decoded picture kept cheaply (no conversion) until someone asks for RGB.
class DecodedPicture {
public:
    virtual ~DecodedPicture() = default;
    virtual std::int64_t width() const = 0;
    virtual std::int64_t height() const = 0;
    // The frameIndex of the frame this picture came from.
    virtual std::uint64_t frameIndex() const = 0;
    virtual Result<RgbImage> toRGB() const = 0;

    // The picture's own 8-bit 4:2:0 planes (Y, U, V), valid while the
    // picture lives; none when it is held in another layout.
    struct Plane {
        const std::uint8_t* data = nullptr;
        int stride = 0;
    };
    virtual std::optional<std::array<Plane, 3>> yuv420Planes() const { return std::nullopt; }
};

class FrameDecoder {
public:
    virtual ~FrameDecoder() = default;
    // Decodes one access unit together with the parameter sets it carried.
    // Returns the picture that came out, or null while the decoder holds
    // the frame back; an error when the frame could not be decoded.
    virtual Result<std::shared_ptr<const DecodedPicture>> decode(const BinaryFrameWire::Parsed& frame) = 0;
};

// Null when the program was built without a decoder.
std::unique_ptr<FrameDecoder> makeFrameDecoder();

} // namespace pravex::receiver

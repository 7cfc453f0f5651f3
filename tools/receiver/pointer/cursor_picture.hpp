#pragma once
// The pointer's picture as the sender sends it: each picture that comes
// attached to a cursor state is decoded and checked, and the last good one
// is kept for drawing, for the statistics and for a file on request.
//
// A picture is good when its PNG decodes to at most kMaxCursorPictureSide
// pixels a side, its size in points is positive and its pixel size is that
// size times one whole scale of 1 to kMaxCursorPictureScale (the same for
// both sides: a HiDPI sender sends pixels at its display's scale), and its
// hot spot lies within the picture. A bad picture is counted and ignored:
// the previous one stays.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex::receiver {

enum class CursorPictureError : std::int64_t { badPicture = 1, noPicture = 2, cannotWrite = 3 };
constexpr std::string_view errorDomain(CursorPictureError) { return "CursorPicture"; }

inline constexpr std::uint32_t kMaxCursorPictureSide = 1024;
inline constexpr std::uint32_t kMaxCursorPictureScale = 4;

struct CursorPicture {
    std::uint64_t signature = 0;
    std::uint32_t widthPixels = 0;
    std::uint32_t heightPixels = 0;
    std::uint32_t scale = 1;
    double widthPoints = 0;
    double heightPoints = 0;
    double hotSpotX = 0;
    double hotSpotY = 0;
    // widthPixels × heightPixels, rows top down, R G B A with straight alpha.
    std::vector<std::uint8_t> rgba;
    // The PNG as it came.
    Bytes pngData;
};

// The decoded picture, or why it is bad (a one-line text).
Result<CursorPicture> decodeCursorPicture(const CursorAppearancePayload& appearance);

class CursorPictureStore {
public:
    // Keeps the picture when it is good, else says why it is bad.
    Status apply(const CursorAppearancePayload& appearance);

    const std::optional<CursorPicture>& current() const { return current_; }
    std::uint64_t picturesReceived() const { return received_; }
    std::uint64_t picturesRejected() const { return rejected_; }
    // Pictures kept that differed from the one before.
    std::uint64_t pictureChanges() const { return changes_; }

private:
    std::optional<CursorPicture> current_;
    std::uint64_t received_ = 0;
    std::uint64_t rejected_ = 0;
    std::uint64_t changes_ = 0;
};

// Writes the current picture's PNG to path through a temporary file and a
// rename; fails when there is none or the file cannot be written.
Status writeCursorPicture(const CursorPictureStore& store, const std::string& path);

} // namespace pravex::receiver

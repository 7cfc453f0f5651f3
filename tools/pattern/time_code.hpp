#pragma once
// A moment in time drawn into a picture so that it can be read back from
// the picture after lossy compression: 48 bits of a microsecond count and a
// 16-bit check, as 64 black or white blocks of 16 x 16 pixels in 4 rows of
// 16. The reader takes each block's middle and compares it with mid-grey,
// so coding noise at the edges does not matter, and refuses a code whose
// check does not match (a picture without one, or one torn by a grab in the
// middle of a redraw).

#include <cstdint>
#include <optional>

namespace pravex::pattern {

inline constexpr int kTimeCodeBlock = 16;
inline constexpr int kTimeCodeColumns = 16;
inline constexpr int kTimeCodeRows = 4;
inline constexpr int kTimeCodeWidth = kTimeCodeBlock * kTimeCodeColumns;
inline constexpr int kTimeCodeHeight = kTimeCodeBlock * kTimeCodeRows;
inline constexpr std::uint64_t kTimeCodeMask = (std::uint64_t{1} << 48) - 1;

struct TimeCodePlace {
    int x = 0;
    int y = 0;
};
// Where pravex-pattern draws the code in a picture of this size: at the top
// left of the band that moves, so that the still parts stay as they are.
// None when the picture is too small to hold it there.
std::optional<TimeCodePlace> timeCodePlace(int width, int height);

// The low 48 bits of microseconds, into a BGRX image (4 bytes a pixel) at place.
void drawTimeCode(std::uint8_t* bgrx, std::int64_t bytesPerRow, TimeCodePlace place, std::uint64_t microseconds);

// The 48-bit count from a luma plane (one byte a pixel, 16 black .. 235
// white or full range), or none when the blocks there do not hold a code.
// place is where the code was drawn; scale is the luma's size against the
// drawn picture's (a sender that streams a smaller picture than its screen).
std::optional<std::uint64_t> readTimeCode(const std::uint8_t* luma, std::int64_t bytesPerRow, int width, int height,
                                          TimeCodePlace place, double scale = 1.0);

// The full count nearest to reference (microseconds) whose low 48 bits are
// code; for comparing a code with a clock that has run on since.
std::uint64_t expandTimeCode(std::uint64_t code, std::uint64_t referenceMicroseconds);

} // namespace pravex::pattern

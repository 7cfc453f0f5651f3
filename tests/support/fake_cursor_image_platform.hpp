#pragma once
// The cursor picture facility as a fake: the test sets the cursor on screen,
// what the platform claims to know of its identity, and the arrow, and reads
// how often each was asked for.

#include <cstdint>
#include <optional>
#include <vector>

#include "cursor/cursor_image_platform.hpp"

namespace pravex::testing {

// A width × height cursor of one premultiplied colour.
inline CursorImage solidCursor(std::uint64_t identity, std::uint32_t width, std::uint32_t height, double hotX,
                               double hotY, std::uint32_t premultipliedARGB) {
    return CursorImage{identity, width, height,
                       hotX,     hotY,  std::vector<std::uint32_t>(std::size_t{width} * height, premultipliedARGB)};
}

class FakeCursorImagePlatform final : public CursorImagePlatform {
public:
    std::optional<std::uint64_t> knownCursorIdentity() override {
        ++identityQueryCount;
        return knownIdentity;
    }
    std::optional<CursorImage> currentCursorImage() override {
        ++readCount;
        return current;
    }
    std::optional<CursorImage> arrowCursorImage(std::uint32_t sizePixels) override {
        arrowSizesAsked.push_back(sizePixels);
        return arrow;
    }

    std::optional<CursorImage> current;
    // What the platform claims without a read; none: it cannot tell.
    std::optional<std::uint64_t> knownIdentity;
    std::optional<CursorImage> arrow;

    int identityQueryCount = 0;
    int readCount = 0;
    std::vector<std::uint32_t> arrowSizesAsked;
};

} // namespace pravex::testing

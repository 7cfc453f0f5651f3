#pragma once
// What end-to-end tests on the private X server share about the sender's
// virtual display (x_session.hpp finds it): where the block window goes on
// it, and whether a picture of it (the receiver's snapshot, or what its
// window shows) has the blocks where they were drawn.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "pattern_image.hpp"
#include "x_session.hpp"

namespace pravex::e2e {

// Where the block window goes, relative to the monitor: off every edge, and
// not centred, so that a shifted or flipped picture shows.
inline Rect blockWindowOn(const Rect& monitor) {
    return Rect{monitor.width / 8, monitor.height / 10, monitor.width * 3 / 4, monitor.height * 3 / 4};
}

inline std::string hex(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "%06x", rgb);
    return text;
}

// How a picture of the monitor compares with the block window placed on it
// by blockWindowOn(), with the black root around it.
struct BlocksComparison {
    int visited = 0;  // points whose colour does not change with time
    int compared = 0; // of those, the ones away from every edge
    int wrong = 0;
    int worst = 0; // largest difference of a colour channel
    std::string examples;

    // Most points are away from edges: a comparison of few checked nothing.
    bool matches() const { return compared > 0 && compared >= visited / 2 && wrong == 0; }
};

// Compares every gridStep-th pixel of the monitor with the picture's pixel
// (0x00RRGGBB) at the same place, scaled to the picture's size, where the
// block picture fills `window` (relative to the monitor) and black the rest.
// Points near an edge between two colours (blurred by chroma subsampling and
// compression, and by scaling) and the window's moving band are left out: a
// window off by more than edgeMargin picture pixels and a grid step fails.
inline BlocksComparison compareWithBlocksIn(const Rect& monitor, const Rect& window, int pictureWidth,
                                            int pictureHeight,
                                            const std::function<std::uint32_t(int x, int y)>& pictureAt,
                                            double edgeMargin = 4, int tolerance = 24, int gridStep = 3) {
    BlocksComparison result;
    // The expected colour at a point of the monitor; none where it changes with time.
    auto expected = [&](int x, int y) -> std::optional<std::uint32_t> {
        if (!window.contains(x, y)) return 0x000000;
        const int wx = x - window.x, wy = y - window.y;
        if (wy >= pattern::blocksBandTop(window.height)) return std::nullopt;
        return pattern::blocksPixel(wx, wy, window.width, window.height, 0);
    };
    const double scaleX = double(pictureWidth) / monitor.width;
    const double scaleY = double(pictureHeight) / monitor.height;
    const int margin = int(std::ceil(edgeMargin / std::min(scaleX, scaleY)));
    for (int y = 1; y < monitor.height; y += gridStep) {
        for (int x = 1; x < monitor.width; x += gridStep) {
            const auto want = expected(x, y);
            if (!want) continue;
            ++result.visited;
            bool interior = true;
            for (int dy : {-margin, 0, margin})
                for (int dx : {-margin, 0, margin})
                    interior = interior && expected(x + dx, y + dy) == want;
            if (!interior) continue;
            const std::uint32_t got = pictureAt(int(x * scaleX), int(y * scaleY));
            ++result.compared;
            int difference = 0;
            for (int shift : {16, 8, 0})
                difference = std::max(difference, std::abs(int((got >> shift) & 0xff) - int((*want >> shift) & 0xff)));
            result.worst = std::max(result.worst, difference);
            if (difference <= tolerance) continue;
            if (++result.wrong <= 8)
                result.examples +=
                    " (" + std::to_string(x) + "," + std::to_string(y) + "): " + hex(got) + " not " + hex(*want) + ";";
        }
    }
    return result;
}

// The same with the block window where blockWindowOn() puts it.
inline BlocksComparison compareWithBlocks(const Rect& monitor, int pictureWidth, int pictureHeight,
                                          const std::function<std::uint32_t(int x, int y)>& pictureAt,
                                          double edgeMargin = 4, int tolerance = 24, int gridStep = 3) {
    return compareWithBlocksIn(monitor, blockWindowOn(monitor), pictureWidth, pictureHeight, pictureAt, edgeMargin,
                               tolerance, gridStep);
}

} // namespace pravex::e2e

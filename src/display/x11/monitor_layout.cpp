/*
 * Picks the x position for a new monitor along the top edge: never left of a foreign monitor's
 * right edge, and otherwise at the leftmost candidate where it overlaps nothing.
 */
#include "display/x11/monitor_layout.hpp"

#include <algorithm>

namespace pravex {

int freeSpot(const std::vector<x11::Monitor>& others, const std::set<xcb_atom_t>& ours, std::uint32_t width,
             std::uint32_t height) {
    int floor = 0;
    for (const auto& other : others) {
        if (!ours.contains(other.name)) floor = std::max(floor, other.rect.right());
    }
    std::vector<int> candidates{floor};
    for (const auto& other : others) {
        if (ours.contains(other.name) && other.rect.right() > floor) candidates.push_back(other.rect.right());
    }
    // With a foreign monitor up to 1920 and ours at 1920–3840 and 5760–7680, all at the top, the
    // candidates are 1920, 3840 and 7680. A 1280-wide monitor fits the gap at 3840; a 2560-wide
    // one goes to 7680.
    std::sort(candidates.begin(), candidates.end());
    // Monitors lie within the protocol's 16-bit coordinates: a probe this
    // large covers everything a larger one would.
    constexpr std::uint32_t kReach = 1u << 17;
    for (int x : candidates) {
        const x11::Rect probe{x, 0, static_cast<int>(std::min(width, kReach)),
                              static_cast<int>(std::min(height, kReach))};
        if (std::none_of(others.begin(), others.end(),
                         [&](const x11::Monitor& m) { return m.rect.intersects(probe); })) {
            return x;
        }
    }
    return candidates.back();
}

} // namespace pravex

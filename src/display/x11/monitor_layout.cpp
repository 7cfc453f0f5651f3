#include "display/x11/monitor_layout.hpp"

#include <algorithm>

namespace pravex {

bool overlaps(const RandrMonitor& a, const RandrMonitor& b) {
    return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

std::int32_t freeSpot(const std::vector<RandrMonitor>& others, const std::set<xcb_atom_t>& ours, std::uint32_t width,
                      std::uint32_t height) {
    std::int64_t floor = 0;
    for (const auto& other : others) {
        if (!ours.contains(other.name)) floor = std::max(floor, other.right());
    }
    std::vector<std::int64_t> candidates{floor};
    for (const auto& other : others) {
        if (ours.contains(other.name) && other.right() > floor) candidates.push_back(other.right());
    }
    std::sort(candidates.begin(), candidates.end());
    for (auto x : candidates) {
        RandrMonitor probe;
        probe.x = static_cast<std::int32_t>(x);
        probe.width = width;
        probe.height = height;
        if (std::none_of(others.begin(), others.end(), [&](const RandrMonitor& m) { return overlaps(m, probe); })) {
            return probe.x;
        }
    }
    return static_cast<std::int32_t>(candidates.back());
}

} // namespace pravex

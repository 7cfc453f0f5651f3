#pragma once
// Where a new virtual monitor goes on the desktop.

#include <cstdint>
#include <set>
#include <vector>

#include "display/x11/randr_screen.hpp"

namespace pravex {

bool overlaps(const RandrMonitor& a, const RandrMonitor& b);

// The leftmost x, right of every monitor of the desktop itself, where a
// width x height monitor at the top covers no other. It reuses the room of
// our monitors (`ours`) that have gone, so that sessions in a row (the new
// display made while the old one is still retiring) do not walk off the far
// end of the framebuffer.
std::int32_t freeSpot(const std::vector<RandrMonitor>& others, const std::set<xcb_atom_t>& ours, std::uint32_t width,
                      std::uint32_t height);

} // namespace pravex

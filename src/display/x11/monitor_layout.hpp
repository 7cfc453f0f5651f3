#pragma once
// Where a new virtual monitor goes on the desktop.

#include <xcb/xcb.h>

#include <cstdint>
#include <set>
#include <vector>

#include "x11/randr.hpp"

namespace pravex {

// The leftmost x, right of every monitor of the desktop itself, where a
// width x height monitor at the top covers no other. It reuses the room of
// our monitors (`ours`) that have gone, so that sessions in a row (the new
// display made while the old one is still retiring) do not walk off the far
// end of the framebuffer.
int freeSpot(const std::vector<x11::Monitor>& others, const std::set<xcb_atom_t>& ours, std::uint32_t width,
             std::uint32_t height);

} // namespace pravex

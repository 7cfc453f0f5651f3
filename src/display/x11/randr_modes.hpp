#pragma once
// The RandR changes only virtual monitors make: display modes made, added to
// outputs and shown on CRTCs, and a framebuffer grown and shrunk to hold
// them. Reading outputs, CRTCs, modes and monitors, and setting monitors, is
// the X11 layer's (x11/randr.hpp).
//
// They fail with the layer's errors: requestFailed, carrying the X error
// code as its value when the server sent one, or connectionLost. Each waits
// for the server's answer.

#include <xcb/randr.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "display/x11/cvt_mode.hpp"
#include "x11/connection.hpp"

namespace pravex {

Result<xcb_randr_mode_t> createMode(const x11::Connection& connection, const CvtModeTiming& timing,
                                    const std::string& name);
// Errors are ignored: the mode may be gone already.
void destroyMode(const x11::Connection& connection, xcb_randr_mode_t mode);
Status addOutputMode(const x11::Connection& connection, xcb_randr_output_t output, xcb_randr_mode_t mode);
// Errors are ignored: the mode may be gone from the output already.
void deleteOutputMode(const x11::Connection& connection, xcb_randr_output_t output, xcb_randr_mode_t mode);

// Shows mode on the CRTC at (x, y), driving outputs; mode 0 and no outputs
// turn the CRTC off. configTimestamp is that of the resources the caller
// read: the server refuses when the configuration changed since.
Status setCrtc(const x11::Connection& connection, xcb_randr_crtc_t crtc, xcb_timestamp_t configTimestamp, int x, int y,
               xcb_randr_mode_t mode, const std::vector<xcb_randr_output_t>& outputs);

// The largest framebuffer the server allows.
Result<x11::ScreenSize> framebufferLimit(const x11::Connection& connection);
// Resizes the framebuffer, giving it that physical size per pixel.
Status setFramebufferSize(const x11::Connection& connection, x11::ScreenSize size, double millimetersPerPixel);

} // namespace pravex

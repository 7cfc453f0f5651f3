#pragma once
// Reads rectangles of the root window into memory shared with the X server
// (MIT-SHM GetImage): the server writes the pixels once, straight into our
// segment. The server's pixels must be 32-bit little-endian BGRX, which
// create() checks. Used on the capture thread only; the Connection must
// outlive the grabber.

#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "media/x11/row_bands.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"

namespace pravex::x11 {

class ShmSegment;

class ShmImageGrabber {
public:
    // Fails with missingExtension (no MIT-SHM) or unsupportedVisual.
    static Result<std::unique_ptr<ShmImageGrabber>> create(const Connection& connection);
    ~ShmImageGrabber();
    ShmImageGrabber(const ShmImageGrabber&) = delete;
    ShmImageGrabber& operator=(const ShmImageGrabber&) = delete;

    // Makes room for grabs of an area that size. Fails with sharedMemory.
    Status reserve(const Rect& area);
    // Reads area (which reserve() made room for) into pixels(). False when
    // the server refused, as it does while the screen changes size, or when
    // the connection broke (ask the connection which).
    bool grab(const Rect& area);
    // Reads only those rows of area (counted from its top) and leaves the
    // others as the last grab left them; the requests go out together.
    bool grab(const Rect& area, const RowBands& rows);
    // The last grab: rows of area.width BGRX pixels, 4 × area.width bytes
    // apart. Drawing into it (the pointer) is allowed until the next grab.
    std::uint8_t* pixels() const;

    struct Token {};
    ShmImageGrabber(Token, const Connection& connection);

private:
    const Connection& connection_;
    std::unique_ptr<ShmSegment> segment_;
};

} // namespace pravex::x11

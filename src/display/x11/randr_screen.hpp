#pragma once
// The RandR requests the virtual monitors need, on one screen of one
// connection: outputs, CRTCs and modes, RandR 1.5 monitors, and the
// framebuffer's size. Plain values in, plain values out; a failed request
// comes back as none or as the X error code. Not thread-safe.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "display/x11/cvt_mode.hpp"

namespace pravex {

struct RandrMonitor {
    xcb_atom_t name = XCB_ATOM_NONE;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t widthMillimeters = 0;
    std::uint32_t heightMillimeters = 0;
    std::vector<xcb_randr_output_t> outputs;

    std::int64_t right() const { return std::int64_t{x} + width; }
    std::int64_t bottom() const { return std::int64_t{y} + height; }
};

struct RandrMode {
    xcb_randr_mode_t id = 0;
    std::string name;
};

struct RandrOutput {
    xcb_randr_output_t id = 0;
    std::string name;
    std::uint8_t connection = XCB_RANDR_CONNECTION_UNKNOWN;
    // The physical size a screen reports; 0 for outputs with no screen behind.
    std::uint32_t widthMillimeters = 0;
    std::uint32_t heightMillimeters = 0;
    xcb_randr_crtc_t crtc = 0;
    std::vector<xcb_randr_crtc_t> possibleCrtcs;
    std::vector<xcb_randr_mode_t> modes;
};

struct RandrCrtc {
    xcb_randr_crtc_t id = 0;
    xcb_randr_mode_t mode = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<xcb_randr_output_t> outputs;

    bool inUse() const { return mode != 0 || !outputs.empty(); }
};

struct RandrResources {
    xcb_timestamp_t configTimestamp = 0;
    std::vector<RandrOutput> outputs;
    std::vector<RandrCrtc> crtcs;
    std::vector<RandrMode> modes;

    const RandrOutput* output(xcb_randr_output_t id) const;
    const RandrCrtc* crtc(xcb_randr_crtc_t id) const;
    const RandrMode* mode(std::string_view name) const;
};

struct FramebufferSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const FramebufferSize&, const FramebufferSize&) = default;
};

class RandrScreen {
public:
    RandrScreen(xcb_connection_t* connection, xcb_window_t root) : connection_(connection), root_(root) {}

    xcb_connection_t* connection() const { return connection_; }
    bool connectionLost() const { return xcb_connection_has_error(connection_) != 0; }

    std::optional<std::vector<RandrMonitor>> monitors();
    // Sets a monitor; one of the same name must be deleted first.
    // Returns the X error code, 0 on success.
    std::uint8_t setMonitor(const RandrMonitor& monitor);
    void deleteMonitor(xcb_atom_t name);

    // Outputs, CRTCs and modes as the server has them now.
    std::optional<RandrResources> resources();
    std::optional<xcb_randr_mode_t> createMode(const CvtModeTiming& timing, const std::string& name);
    void destroyMode(xcb_randr_mode_t mode);
    bool addOutputMode(xcb_randr_output_t output, xcb_randr_mode_t mode);
    void deleteOutputMode(xcb_randr_output_t output, xcb_randr_mode_t mode);
    // Shows mode on the CRTC at (x, y), driving outputs; mode 0 and no
    // outputs turn the CRTC off. Returns false when the server refuses.
    bool setCrtc(xcb_randr_crtc_t crtc, xcb_timestamp_t configTimestamp, std::int32_t x, std::int32_t y,
                 xcb_randr_mode_t mode, const std::vector<xcb_randr_output_t>& outputs);

    std::optional<FramebufferSize> framebufferSize();
    std::optional<FramebufferSize> framebufferLimit();
    // Returns the X error code, 0 on success.
    std::uint8_t setFramebufferSize(FramebufferSize size, double millimetersPerPixel);

    std::optional<xcb_atom_t> internAtom(const std::string& name);
    std::string atomName(xcb_atom_t atom);

private:
    xcb_connection_t* connection_;
    xcb_window_t root_;
};

} // namespace pravex

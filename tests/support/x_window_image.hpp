#pragma once
// What an X window shows, read back with GetImage (xcb), for tests that
// look at a window's pixels on a private X server.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pravex::testing {

struct WindowImage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgrx; // 4 bytes a pixel
    std::uint8_t blue(int x, int y) const { return bgrx[(std::size_t(y) * width + x) * 4]; }
    std::uint8_t green(int x, int y) const { return bgrx[(std::size_t(y) * width + x) * 4 + 1]; }
    std::uint8_t red(int x, int y) const { return bgrx[(std::size_t(y) * width + x) * 4 + 2]; }
    // 0x00RRGGBB of the pixel at (x, y).
    std::uint32_t rgb(int x, int y) const {
        return std::uint32_t{red(x, y)} << 16 | std::uint32_t{green(x, y)} << 8 | blue(x, y);
    }
};

// The window's whole area on the given display; none when it cannot be read
// (no such window, or not viewable).
inline std::optional<WindowImage> grabWindow(const std::string& display, std::uint32_t window) {
    struct XcbDeleter {
        void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
    };
    std::unique_ptr<xcb_connection_t, XcbDeleter> c(xcb_connect(display.c_str(), nullptr));
    if (xcb_connection_has_error(c.get())) return std::nullopt;
    auto* geometry = xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), window), nullptr);
    if (!geometry) return std::nullopt;
    WindowImage image{geometry->width, geometry->height, {}};
    std::free(geometry);
    auto* reply = xcb_get_image_reply(c.get(),
                                      xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                                    static_cast<std::uint16_t>(image.width),
                                                    static_cast<std::uint16_t>(image.height), ~0u),
                                      nullptr);
    if (!reply) return std::nullopt;
    const auto* data = xcb_get_image_data(reply);
    image.bgrx.assign(data, data + xcb_get_image_data_length(reply));
    std::free(reply);
    if (image.bgrx.size() < std::size_t(image.width) * image.height * 4) return std::nullopt;
    return image;
}

} // namespace pravex::testing

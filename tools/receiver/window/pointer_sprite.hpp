#pragma once
// The sender's pointer as the window draws it: its picture (straight-alpha
// RGBA, with its size and hotspot in points), a plain arrow until the
// sender sends one, and the texture that draws it above the streamed
// picture.

#include <cstdint>
#include <memory>
#include <vector>

#include "decoding/frame_presenter.hpp"
#include "pointer/cursor_picture.hpp"
#include "window/display_geometry.hpp"

struct SDL_Renderer;
struct SDL_Texture;

namespace pravex::receiver {

// A pointer picture: rows of width × 4 bytes in R, G, B, A order
// (straight alpha), with its size and hotspot in points.
struct PointerPicture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    PointerGeometry geometry;
};

// A plain black-edged white arrow, hotspot at its tip.
PointerPicture plainArrowPointer();

// Whether the size is not empty and the pixels fill it exactly.
bool pixelsMatchSize(const PointerPicture& picture);

// The sender's pointer picture as the window draws it.
PointerPicture pointerPictureOf(const CursorPicture& picture);

// A pointer picture in a texture of the window's renderer. Window thread
// only; the renderer must outlive the sprite.
class PointerSprite {
public:
    PointerSprite() = default;
    ~PointerSprite();
    PointerSprite(const PointerSprite&) = delete;
    PointerSprite& operator=(const PointerSprite&) = delete;

    // The picture drawn from now on (its texture is made when it is first
    // drawn). False when it is the one already set.
    bool setPicture(std::shared_ptr<const PointerPicture> picture);

    // Draws the pointer above a picture of `streamWidth` pixels shown in
    // `shown`: its hotspot on the position, its size in points grown by
    // `pixelsPerPoint` and by the picture's own scaling. Nothing without a
    // picture.
    void draw(SDL_Renderer* renderer, const PixelRect& shown, std::int64_t streamWidth, const PointerPosition& position,
              double pixelsPerPoint);

private:
    std::shared_ptr<const PointerPicture> picture_;
    SDL_Texture* texture_ = nullptr;
};

} // namespace pravex::receiver

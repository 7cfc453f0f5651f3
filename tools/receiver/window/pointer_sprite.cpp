/*
 * Draws the sender's pointer over the streamed picture. A picture, either the built-in arrow or
 * one converted from the sender's form, is held by shared pointer and copied into a texture at the
 * first draw after it was set. Setting another picture drops the texture, so the two stay in step.
 * The target rectangle is computed anew at each draw, from the size in points rather than in
 * pixels.
 */
#include "window/pointer_sprite.hpp"

#include <SDL2/SDL.h>

#include <iterator>
#include <utility>

namespace pravex::receiver {

PointerPicture plainArrowPointer() {
    // X: edge, o: fill, blank: transparent.
    static constexpr const char* kArrow[] = {
        "X           ", "XX          ", "XoX         ", "XooX        ", "XoooX       ", "XooooX      ", "XoooooX     ",
        "XooooooX    ", "XoooooooX   ", "XooooooooX  ", "XoooooooooX ", "XooooooXXXXX", "XoooXooX    ", "XooXXooX    ",
        "XoX  XooX   ", "XX   XooX   ", "X     XooX  ", "      XooX  ", "       XX   ",
    };
    PointerPicture picture;
    picture.width = 12;
    picture.height = static_cast<int>(std::size(kArrow));
    picture.rgba.reserve(std::size_t(picture.width) * picture.height * 4);
    for (const char* row : kArrow) {
        for (int x = 0; x < picture.width; ++x) {
            const std::uint8_t value = row[x] == 'o' ? 255 : 0;
            // An edge pixel becomes 0, 0, 0, 255, a fill pixel 255 four times, and a blank one
            // four zeros.
            const std::uint8_t alpha = row[x] == ' ' ? 0 : 255;
            picture.rgba.insert(picture.rgba.end(), {value, value, value, alpha});
        }
    }
    // One point per pixel, 12 by 19: at 2 pixels per point, with the stream shown unscaled, the
    // arrow covers 24 by 38 pixels.
    picture.geometry = PointerGeometry{double(picture.width), double(picture.height), 0, 0};
    return picture;
}

bool pixelsMatchSize(const PointerPicture& picture) {
    // The signs are tested first because a negative int would turn into a huge size_t. A 12 by 19
    // picture needs 912 bytes.
    return picture.width > 0 && picture.height > 0 &&
           picture.rgba.size() == std::size_t(picture.width) * std::size_t(picture.height) * 4;
}

PointerPicture pointerPictureOf(const CursorPicture& picture) {
    return PointerPicture{
        static_cast<int>(picture.widthPixels), static_cast<int>(picture.heightPixels), picture.rgba,
        PointerGeometry{picture.widthPoints, picture.heightPoints, picture.hotSpotX, picture.hotSpotY}};
}

PointerSprite::~PointerSprite() {
    if (texture_) SDL_DestroyTexture(texture_);
}

bool PointerSprite::setPicture(std::shared_ptr<const PointerPicture> picture) {
    // Compares the pointers, not the pixels: an equal picture in another object still gets a new
    // texture.
    if (picture == picture_) return false;
    picture_ = std::move(picture);
    if (texture_) SDL_DestroyTexture(texture_);
    texture_ = nullptr;
    return true;
}

void PointerSprite::draw(SDL_Renderer* renderer, const PixelRect& shown, std::int64_t streamWidth,
                         const PointerPosition& position, double pixelsPerPoint) {
    if (!picture_) return;
    if (!texture_) {
        texture_ = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, picture_->width,
                                     picture_->height);
        // The texture stays null, so the next draw tries again.
        if (!texture_) return;
        // Reads height rows of width × 4 bytes, so the pixels must already match the size
        // (pixelsMatchSize).
        SDL_UpdateTexture(texture_, nullptr, picture_->rgba.data(), picture_->width * 4);
        SDL_SetTextureBlendMode(texture_, SDL_BLENDMODE_BLEND);
    }
    auto place = placePointer(shown, streamWidth, position.normalizedX, position.normalizedY, picture_->geometry,
                              pixelsPerPoint);
    SDL_Rect target{static_cast<int>(place.x), static_cast<int>(place.y), static_cast<int>(place.width),
                    static_cast<int>(place.height)};
    SDL_RenderCopy(renderer, texture_, nullptr, &target);
}

} // namespace pravex::receiver

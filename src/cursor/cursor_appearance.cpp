/*
 * Turns a cursor picture into a PNG payload with a fingerprint and decides when that payload is
 * due to go out. takePictureToSend gets the current picture from currentCursorAppearance, which
 * picks the theme's arrow, the picture frozen at a button press or the result of
 * refreshedCursorAppearance, and compares its signature with the last two sent. Encoding is the
 * step worth avoiding, so refreshedCursorAppearance tries the time limit, the known identity and
 * the descriptor before it samples. A change of mirroring or scale clears both the cached picture
 * and the send history.
 */
#include "cursor/cursor_appearance.hpp"

#include <png.h>

#include <algorithm>
#include <bit>

namespace pravex {

std::uint32_t unpremultipliedRGBA(std::uint32_t argb) {
    const std::uint32_t a = argb >> 24;
    // Also keeps the division below from dividing by zero.
    if (a == 0) return 0;
    // Adding a / 2 rounds to nearest: c = 64 at a = 128 gives (16320 + 64) / 128 = 128. With c =
    // 200 at a = 100 the quotient is 510, which the cap brings down to 255 so that it cannot spill
    // into the neighbouring channel.
    auto channel = [a](std::uint32_t c) { return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a); };
    const std::uint32_t r = channel((argb >> 16) & 0xff);
    const std::uint32_t g = channel((argb >> 8) & 0xff);
    const std::uint32_t b = channel(argb & 0xff);
    return r << 24 | g << 16 | b << 8 | a;
}

Bytes encodeCursorPNG(const CursorImage& image) {
    // Widened before the multiplication, so that the product is not computed in 32 bits.
    const std::size_t count = std::size_t{image.width} * image.height;
    // The loop indexes the pixels by count, so a vector of another size is refused here.
    if (count == 0 || image.premultipliedARGB.size() != count) return {};
    std::vector<std::uint8_t> rgba(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t pixel = unpremultipliedRGBA(image.premultipliedARGB[i]);
        rgba[i * 4 + 0] = static_cast<std::uint8_t>(pixel >> 24);
        rgba[i * 4 + 1] = static_cast<std::uint8_t>(pixel >> 16);
        rgba[i * 4 + 2] = static_cast<std::uint8_t>(pixel >> 8);
        rgba[i * 4 + 3] = static_cast<std::uint8_t>(pixel);
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng only works out the size needed; the second call writes the data. A
    // row stride of 0 means tightly packed rows.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
        png_image_free(&png);
        return {};
    }
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
        png_image_free(&png);
        return {};
    }
    out.resize(size);
    return Bytes(std::move(out));
}

std::uint64_t cursorAppearanceSignature(const Bytes& pngData, double width, double height, double hotSpotX,
                                        double hotSpotY) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    auto mix = [&hash](std::uint8_t byte) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    };
    for (std::uint8_t byte : pngData)
        mix(byte);
    // The same PNG with another size or hot spot must count as a new picture, so these values are
    // hashed too.
    for (double value : {width, height, hotSpotX, hotSpotY}) {
        const auto bits = std::bit_cast<std::uint64_t>(value);
        for (int shift = 56; shift >= 0; shift -= 8)
            mix(static_cast<std::uint8_t>(bits >> shift));
    }
    return hash;
}

std::optional<CursorAppearancePayload> sampleCursorAppearance(const CursorImage& image, double scale) {
    // Written as a negation so that NaN falls back to 1 along with zero and negative scales.
    if (!(scale > 0)) scale = 1;
    Bytes png = encodeCursorPNG(image);
    if (png.empty()) return std::nullopt;
    CursorAppearancePayload payload;
    // A 48 pixel wide picture at scale 2 is 24 points wide.
    payload.widthPoints = image.width / scale;
    payload.heightPoints = image.height / scale;
    payload.hotSpotX = image.hotSpotX / scale;
    payload.hotSpotY = image.hotSpotY / scale;
    // The signature needs the PNG bytes, so it is taken before they are moved into the payload.
    payload.signature =
        cursorAppearanceSignature(png, payload.widthPoints, payload.heightPoints, payload.hotSpotX, payload.hotSpotY);
    payload.pngData = std::move(png);
    return payload;
}

bool CursorAppearanceTracker::setMirroring(bool mirroring) {
    // Returning before the reset keeps repeated calls with the same value from causing the picture
    // to be sent again.
    if (mirroring == mirroring_) return false;
    mirroring_ = mirroring;
    resetCaches();
    return true;
}

void CursorAppearanceTracker::setScale(double scale) {
    if (!(scale > 0)) scale = 1;
    if (scale == scale_) return;
    scale_ = scale;
    // The arrow is loaded at a pixel size that depends on the scale, so it goes too; resetCaches
    // leaves it alone.
    cachedArrow_.reset();
    resetCaches();
}

std::optional<CursorAppearancePayload> CursorAppearanceTracker::currentCursorAppearance(bool force, std::uint64_t now,
                                                                                        std::uint32_t buttons) {
    if (!mirroring_) {
        if (!cachedArrow_) {
            // Adding 0.5 rounds to whole pixels: 24 × 1.4 = 33.6 becomes 34. When no arrow is
            // found the cache stays empty and the next call asks again.
            if (auto arrow = platform_.arrowCursorImage(static_cast<std::uint32_t>(kArrowSizePoints * scale_ + 0.5)))
                cachedArrow_ = sampleCursorAppearance(*arrow, scale_);
        }
        return cachedArrow_;
    }
    if (buttons == 0) {
        if (wasButtonPressed_) {
            wasButtonPressed_ = false;
            frozenWhileButtonPressed_.reset();
            // The cursor often changes on release, so the interval is cut short and the call below
            // reads at once.
            nextRefreshNanoseconds_ = 0;
        }
        return refreshedCursorAppearance(now, force);
    }
    if (!wasButtonPressed_) {
        wasButtonPressed_ = true;
        // Forced, so that the frozen picture is the one at the press and not one cached up to an
        // interval earlier.
        auto fresh = refreshedCursorAppearance(now, true);
        frozenWhileButtonPressed_ = fresh ? fresh : cached_;
    }
    if (frozenWhileButtonPressed_) return frozenWhileButtonPressed_;
    // Reached during a press with nothing frozen: the read at the press gave no picture, or
    // resetCaches ran since. The first read that succeeds fills cached_, which then serves until
    // the release.
    if (cached_) return cached_;
    return refreshedCursorAppearance(now, force);
}

std::optional<CursorAppearancePayload> CursorAppearanceTracker::refreshedCursorAppearance(std::uint64_t now,
                                                                                          bool force) {
    // The interval holds only while there is a picture to return; with an empty cache each call
    // tries to read.
    if (!force && nextRefreshNanoseconds_ > now && cached_) return cached_;
    nextRefreshNanoseconds_ = now + kAppearanceRefreshIntervalNanoseconds;
    // The platform may know that the cursor on screen is still the cached one.
    if (cached_ && cachedDescriptor_) {
        if (auto identity = platform_.knownCursorIdentity(); identity && *identity == cachedDescriptor_->identity)
            return cached_;
    }
    auto image = platform_.currentCursorImage();
    if (!image) return cached_;
    // Reached when the platform could not confirm the identity. The picture has been read by now,
    // but an equal descriptor still saves the encoding.
    if (cached_ && cachedDescriptor_ && cachedDescriptor_->identity == image->identity &&
        cachedDescriptor_->width == image->width && cachedDescriptor_->height == image->height &&
        cachedDescriptor_->hotSpotX == image->hotSpotX && cachedDescriptor_->hotSpotY == image->hotSpotY)
        return cached_;
    auto sample = sampleCursorAppearance(*image, scale_);
    // A picture that cannot be encoded leaves the old one and its descriptor in place, so the two
    // stay a matching pair.
    if (!sample) return cached_;
    cached_ = sample;
    cachedDescriptor_ = Descriptor{image->identity, image->width, image->height, image->hotSpotX, image->hotSpotY};
    return cached_;
}

std::optional<CursorAppearancePayload> CursorAppearanceTracker::takePictureToSend(std::uint64_t now,
                                                                                  std::uint32_t buttons) {
    auto picture = currentCursorAppearance(!lastSentSignature_.has_value(), now, buttons);
    if (!picture) return std::nullopt;
    if (lastSentSignature_ && *lastSentSignature_ == picture->signature) return std::nullopt;
    // If A goes out, then B at 50 ms, a return to A is held until 250 ms. Nothing is recorded
    // while it is held, so A goes out later if it is still current.
    if (prevSentSignature_ && *prevSentSignature_ == picture->signature && lastSentNanoseconds_ != 0 &&
        now < lastSentNanoseconds_ + kFlipBackHoldNanoseconds)
        return std::nullopt;
    prevSentSignature_ = lastSentSignature_;
    lastSentSignature_ = picture->signature;
    lastSentNanoseconds_ = now;
    ++picturesSentCount_;
    return picture;
}

void CursorAppearanceTracker::resetCaches() {
    // The button state survives, so a reset during a press does not count as a new press.
    cached_.reset();
    cachedDescriptor_.reset();
    frozenWhileButtonPressed_.reset();
    nextRefreshNanoseconds_ = 0;
    lastSentSignature_.reset();
    prevSentSignature_.reset();
    lastSentNanoseconds_ = 0;
}

void CursorAppearanceTracker::forgetSentPicture() {
    lastSentSignature_.reset();
    prevSentSignature_.reset();
    lastSentNanoseconds_ = 0;
}

} // namespace pravex

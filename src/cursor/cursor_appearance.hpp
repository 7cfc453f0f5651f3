#pragma once
// The pointer's picture as the receiver gets it: cursor pictures turned into
// PNG with their fingerprint, and the appearance tracker that decides which
// picture is current and when a picture goes out.
//
// Which picture is current:
//  - mirroring off: always the theme's arrow, read once for the tracker's life;
//  - mirroring on: the cursor on screen, read at most once per
//    kAppearanceRefreshIntervalNanoseconds (unless forced) and encoded only
//    when the cursor's identity, size or hot spot changed; while a mouse
//    button is held the picture taken when it went down stays, and the
//    release reads the cursor again at once.
// When a picture goes out: never twice in a row, and a flip back to the
// picture sent just before is held back for kFlipBackHoldNanoseconds.
//
// HiDPI: the platform reports pixels; sizes and hot spots are divided by the
// display's scale (points), the PNG keeps its pixels, and the arrow is loaded
// at kArrowSizePoints × the scale.
//
// Threads: one thread (the main queue) uses a tracker.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "cursor/cursor_image_platform.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex {

inline constexpr std::uint64_t kAppearanceRefreshIntervalNanoseconds = 33'333'333;
inline constexpr std::uint64_t kFlipBackHoldNanoseconds = 200'000'000;
inline constexpr std::uint32_t kArrowSizePoints = 24;

// One premultiplied 0xAARRGGBB pixel as straight-alpha R, G, B, A bytes;
// fully transparent pixels become 0, 0, 0, 0 and colours above their alpha
// (not valid premultiplied data) saturate at 255.
std::uint32_t unpremultipliedRGBA(std::uint32_t premultipliedARGB);

// The picture as an 8-bit RGBA PNG; empty when it cannot be encoded.
Bytes encodeCursorPNG(const CursorImage& image);

// 64-bit FNV-1a over the PNG bytes, then the IEEE 754 bit patterns of width,
// height, hot spot x and hot spot y, each most significant byte first.
std::uint64_t cursorAppearanceSignature(const Bytes& pngData, double width, double height, double hotSpotX,
                                        double hotSpotY);

// The payload for a picture at the given scale (pixels per point); none when
// it has no pixels or cannot be encoded.
std::optional<CursorAppearancePayload> sampleCursorAppearance(const CursorImage& image, double scale);

class CursorAppearanceTracker {
public:
    explicit CursorAppearanceTracker(CursorImagePlatform& platform) : platform_(platform) {}

    bool mirroring() const { return mirroring_; }
    // Returns whether it changed; a change resets the caches.
    bool setMirroring(bool mirroring);
    // Pixels per point of the tracked display (1 when unknown); a change
    // resets the caches, the arrow's included.
    void setScale(double scale);
    double scale() const { return scale_; }

    // The current picture (above); buttons are the CursorButtons down now.
    std::optional<CursorAppearancePayload> currentCursorAppearance(bool forceRefresh, std::uint64_t nowNanoseconds,
                                                                   std::uint32_t buttons);
    // The cursor on screen, from the cache within the read interval.
    std::optional<CursorAppearancePayload> refreshedCursorAppearance(std::uint64_t nowNanoseconds, bool forceRefresh);

    // The picture to send now, if one is due, recorded as sent: the caller
    // sends it. Forces a fresh read when nothing was sent yet.
    std::optional<CursorAppearancePayload> takePictureToSend(std::uint64_t nowNanoseconds, std::uint32_t buttons);

    // Forgets the cached pictures (not the arrow's) and what was sent, so
    // that the next check reads afresh and sends even an unchanged picture.
    void resetCaches();
    // The last picture sent never reached the receiver: forgets what was
    // sent (keeping the cached pictures), so that the next check sends the
    // current picture even when it is unchanged, without a flip-back hold.
    void forgetSentPicture();

    std::uint64_t picturesSentCount() const { return picturesSentCount_; }
    void resetPicturesSentCount() { picturesSentCount_ = 0; }

private:
    struct Descriptor {
        std::uint64_t identity = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        double hotSpotX = 0;
        double hotSpotY = 0;
    };

    CursorImagePlatform& platform_;
    bool mirroring_ = true;
    double scale_ = 1;

    std::optional<CursorAppearancePayload> cached_;
    std::optional<Descriptor> cachedDescriptor_;
    std::optional<CursorAppearancePayload> cachedArrow_;
    std::optional<CursorAppearancePayload> frozenWhileButtonPressed_;
    std::uint64_t nextRefreshNanoseconds_ = 0;
    bool wasButtonPressed_ = false;

    std::optional<std::uint64_t> lastSentSignature_;
    std::optional<std::uint64_t> prevSentSignature_;
    std::uint64_t lastSentNanoseconds_ = 0;
    std::uint64_t picturesSentCount_ = 0;
};

} // namespace pravex

/*
 * Turns the cursor appearance a sender attaches into checked RGBA pixels, keeps the last good
 * result and gives it out again as a PNG file and as statistics. CursorPictureStore::apply runs
 * every arrival through decodeCursorPicture, which tests the plain numbers first, then the PNG
 * header and only then reads the pixels, so a refused size costs no pixel buffer. The store
 * replaces its picture only after a full decode; writeCursorPicture and addCursorPictureJSON just
 * read what the store holds.
 */
#include "pointer/cursor_picture.hpp"

#include <png.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "pointer/cursor_picture_json.hpp"

namespace pravex::receiver {

namespace {

Error bad(std::string why) { return makeError(CursorPictureError::badPicture, std::move(why)); }

// The finiteness test is needed because infinity is also greater than zero.
bool positiveFinite(double value) { return std::isfinite(value) && value > 0; }

} // namespace

Result<CursorPicture> decodeCursorPicture(const CursorAppearancePayload& appearance) {
    if (!positiveFinite(appearance.widthPoints) || !positiveFinite(appearance.heightPoints))
        return bad(fmt::format("size {} x {} points", appearance.widthPoints, appearance.heightPoints));
    // NaN compares false with everything, so without the isfinite tests it would slip through the
    // range checks. The bounds are inclusive: for 16 x 16 points both (0, 0) and (16, 16) pass.
    if (!std::isfinite(appearance.hotSpotX) || !std::isfinite(appearance.hotSpotY) || appearance.hotSpotX < 0 ||
        appearance.hotSpotY < 0 || appearance.hotSpotX > appearance.widthPoints ||
        appearance.hotSpotY > appearance.heightPoints)
        return bad(fmt::format("hot spot ({}, {}) outside {} x {} points", appearance.hotSpotX, appearance.hotSpotY,
                               appearance.widthPoints, appearance.heightPoints));
    if (appearance.pngData.empty()) return bad("no PNG data");

    png_image image{};
    // libpng's simplified API wants a zeroed structure with the version set before the first call.
    // The begin call reads only the header, which is enough to fill in width and height.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, appearance.pngData.data(), appearance.pngData.size())) {
        std::string why = image.message;
        png_image_free(&image);
        return bad(fmt::format("PNG: {}", why));
    }
    // Checked before the pixel buffer is sized from these numbers, which caps it at 1024 x 1024 x
    // 4 bytes, or 4 MiB. From here on each early return has to free the image, as libpng still
    // holds its read state.
    if (image.width == 0 || image.height == 0 || image.width > kMaxCursorPictureSide ||
        image.height > kMaxCursorPictureSide) {
        const auto width = image.width, height = image.height;
        png_image_free(&image);
        return bad(fmt::format("{} x {} pixels", width, height));
    }
    // The pixel size is the size in points at one whole scale.
    std::uint32_t scale = 0;
    // Both sides must match at the same s, within half a pixel to allow for fractional point
    // sizes. With 16 x 16 points, 32 x 32 pixels fail at s = 1 (off by 16) and match at s = 2,
    // while 32 x 48 pixels match no scale and are refused. The smallest match wins.
    for (std::uint32_t s = 1; s <= kMaxCursorPictureScale; ++s) {
        if (std::fabs(appearance.widthPoints * s - image.width) < 0.5 &&
            std::fabs(appearance.heightPoints * s - image.height) < 0.5) {
            scale = s;
            break;
        }
    }
    if (scale == 0) {
        const auto width = image.width, height = image.height;
        png_image_free(&image);
        return bad(fmt::format("{} x {} pixels for {} x {} points", width, height, appearance.widthPoints,
                               appearance.heightPoints));
    }
    // The format must be set before PNG_IMAGE_SIZE, which derives the byte count from it, and
    // before the read, which converts any PNG colour type to these four 8-bit channels.
    image.format = PNG_FORMAT_RGBA;
    CursorPicture picture;
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, top down. No background colour is needed since
    // alpha is kept. A finished read releases libpng's state itself, so the success path has no
    // png_image_free.
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        return bad(fmt::format("PNG: {}", why));
    }
    picture.signature = appearance.signature;
    picture.widthPixels = image.width;
    picture.heightPixels = image.height;
    picture.scale = scale;
    picture.widthPoints = appearance.widthPoints;
    picture.heightPoints = appearance.heightPoints;
    picture.hotSpotX = appearance.hotSpotX;
    picture.hotSpotY = appearance.hotSpotY;
    picture.pngData = appearance.pngData;
    return picture;
}

// Counts every arrival first, so received equals rejected plus kept. A failed decode returns
// before current_ is touched.
Status CursorPictureStore::apply(const CursorAppearancePayload& appearance) {
    ++received_;
    auto picture = decodeCursorPicture(appearance);
    if (!picture) {
        ++rejected_;
        return picture.error();
    }
    // Must run before the move below overwrites the old picture. The first picture counts as a
    // change, and comparing the PNG bytes as well catches new content under a repeated signature.
    const bool changed = !current_ || current_->signature != picture->signature ||
                         current_->pngData != picture->pngData || current_->hotSpotX != picture->hotSpotX ||
                         current_->hotSpotY != picture->hotSpotY;
    if (changed) ++changes_;
    current_ = std::move(*picture);
    return Ok{};
}

Status writeCursorPicture(const CursorPictureStore& store, const std::string& path) {
    if (!store.current()) return makeError(CursorPictureError::noPicture, std::string("no pointer picture yet"));
    const Bytes& png = store.current()->pngData;
    std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        return makeError(CursorPictureError::cannotWrite,
                         fmt::format("cannot write {}: {}", temporary, std::strerror(errno)));
    // The file is closed even after a short write, and the close is checked too because buffered
    // bytes may reach the disk only then. The rename is tried only when both succeeded, so a
    // failed write leaves an existing file at path as it was.
    bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    bool closed = std::fclose(file) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return makeError(CursorPictureError::cannotWrite, fmt::format("cannot write {}", path));
    }
    return Ok{};
}

void addCursorPictureJSON(nlohmann::json& json, const CursorPictureStore& store) {
    json["cursorPicturesReceived"] = store.picturesReceived();
    json["cursorPicturesRejected"] = store.picturesRejected();
    json["cursorPictureChanges"] = store.pictureChanges();
    if (const auto& picture = store.current()) {
        json["cursorPicture"] = {
            {"signature", picture->signature},       {"widthPixels", picture->widthPixels},
            {"heightPixels", picture->heightPixels}, {"scale", picture->scale},
            {"widthPoints", picture->widthPoints},   {"heightPoints", picture->heightPoints},
            {"hotSpotX", picture->hotSpotX},         {"hotSpotY", picture->hotSpotY},
        };
    } else {
        json["cursorPicture"] = nullptr;
    }
}

} // namespace pravex::receiver

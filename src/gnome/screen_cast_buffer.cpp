/*
 * Turns one SPA buffer into a frame view and folds its cursor metadata into a pointer state that
 * lasts. The view is filled in order: time, damage, cursor, then the picture, so a picture that
 * fails a check costs nothing already read. Pixel and cursor pointers in the view point into the
 * buffer's own memory and hold only while the buffer is kept and mapped; updateCursorState copies
 * what must outlive it.
 */
#include "gnome/screen_cast_buffer.hpp"

#include <cstring>

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

namespace pravex::gnome {

namespace {

// No value means the buffer has no usable cursor metadata, while a view with id 0 means the
// pointer is hidden. A view without rgba or emptyPicture brings a position but no new picture.
std::optional<CursorView> readCursor(const spa_buffer& buffer) {
    const spa_meta* meta = spa_buffer_find_meta(&buffer, SPA_META_Cursor);
    if (!meta || !meta->data || meta->size < sizeof(spa_meta_cursor)) return std::nullopt;
    const auto* cursor = static_cast<const spa_meta_cursor*>(meta->data);
    CursorView view;
    view.id = cursor->id;
    view.x = cursor->position.x;
    view.y = cursor->position.y;
    view.hotX = cursor->hotspot.x;
    view.hotY = cursor->hotspot.y;
    // A new picture only where it lies wholly inside the metadata.
    const std::uint64_t bitmapAt = cursor->bitmap_offset;
    // An offset of 0, a position alone, ends here too. The sum is made in 64 bits, so a huge
    // 32-bit offset cannot wrap round to a small one.
    if (cursor->id == 0 || bitmapAt < sizeof(spa_meta_cursor) || bitmapAt + sizeof(spa_meta_bitmap) > meta->size) {
        return view;
    }
    const auto* bitmap = SPA_PTROFF(cursor, bitmapAt, const spa_meta_bitmap);
    // A bitmap of no size: the pointer's picture is now empty (mutter's
    // empty sprite, all of its header zero).
    if (bitmap->size.width == 0 || bitmap->size.height == 0) {
        view.emptyPicture = true;
        return view;
    }
    // The pixel offset counts from the bitmap header, not from the cursor: a header at 28 with
    // offset 20 puts the pixels at 48.
    const std::uint64_t pixelsAt = bitmapAt + bitmap->offset;
    const std::int64_t stride = bitmap->stride;
    const std::uint32_t w = bitmap->size.width;
    const std::uint32_t h = bitmap->size.height;
    // The stride is compared while signed, so a negative one is refused before the cast below. The
    // last row needs only its pixels: 24 x 24 at stride 128 takes 128 * 23 + 96 = 3040 bytes.
    if (bitmap->format != SPA_VIDEO_FORMAT_RGBA || bitmap->offset < sizeof(spa_meta_bitmap) || w == 0 || h == 0 ||
        w > kCursorPictureSide || h > kCursorPictureSide || stride < static_cast<std::int64_t>(w) * 4 ||
        pixelsAt + static_cast<std::uint64_t>(stride) * (h - 1) + std::uint64_t{w} * 4 > meta->size) {
        return view;
    }
    view.rgba = SPA_PTROFF(bitmap, bitmap->offset, const std::uint8_t);
    view.pictureWidth = w;
    view.pictureHeight = h;
    view.pictureBytesPerRow = stride;
    return view;
}

} // namespace

void readScreenCastBuffer(const spa_buffer& buffer, const std::uint8_t* mapped, VideoSize size,
                          std::uint64_t arrivalNanoseconds, VideoFrameView& frame) {
    // The caller reuses the view, so the last buffer's values go first; the early returns below
    // rely on pixels being null already.
    frame.pixels = nullptr;
    frame.bytesPerRow = 0;
    frame.size = size;
    frame.hasDamage = false;
    frame.damage.clear();
    frame.cursor.reset();

    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
    frame.presentationNanoseconds =
        header && header->pts > 0 ? static_cast<std::uint64_t>(header->pts) : arrivalNanoseconds;

    if (const spa_meta* damage = spa_buffer_find_meta(&buffer, SPA_META_VideoDamage); damage && damage->data) {
        const spa_meta_region* region;
        spa_meta_for_each(region, damage) {
            // The list ends at the first empty region.
            if (!spa_meta_region_is_valid(region)) break;
            frame.damage.push_back({region->region.position.x, region->region.position.y, region->region.size.width,
                                    region->region.size.height});
        }
        // An empty list says nothing of what changed.
        frame.hasDamage = !frame.damage.empty();
    }

    frame.cursor = readCursor(buffer);

    if (buffer.n_datas < 1 || !buffer.datas) return;
    const spa_data& d = buffer.datas[0];
    const spa_chunk* chunk = d.chunk;
    if (!mapped || !chunk || chunk->size == 0 || (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) ||
        (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))) {
        return;
    }
    if (size.width == 0 || size.height == 0) return;
    const std::int64_t rowBytes = static_cast<std::int64_t>(size.width) * 4;
    // A stride of zero or less is read as rows without padding, 7680 bytes for a width of 1920.
    const std::int64_t stride = chunk->stride > 0 ? chunk->stride : rowBytes;
    if (stride < rowBytes) return;
    // The last row may lack its padding: 1920 x 1080 at stride 8192 needs 8192 * 1079 + 7680 =
    // 8846848 bytes, not 8192 * 1080.
    const std::uint64_t needed = static_cast<std::uint64_t>(stride) * (size.height - 1) + rowBytes;
    // maxsize bounds the memory and chunk->size the part filled, so the rows must fit both.
    if (static_cast<std::uint64_t>(chunk->offset) + needed > d.maxsize || chunk->size < needed) return;
    frame.pixels = mapped + chunk->offset;
    frame.bytesPerRow = stride;
}

void updateCursorState(CursorState& state, const CursorView& view, std::uint64_t& nextSerial) {
    std::shared_ptr<CursorPicture> picture;
    // An empty picture is still a new one that replaces the old; a null `picture` means the old
    // one stays.
    if (view.id != 0 && view.emptyPicture) {
        picture = std::make_shared<CursorPicture>();
    } else if (view.id != 0 && view.rgba) {
        picture = std::make_shared<CursorPicture>();
        picture->width = view.pictureWidth;
        picture->height = view.pictureHeight;
        picture->rgba.resize(static_cast<std::size_t>(view.pictureWidth) * view.pictureHeight * 4);
        for (std::uint32_t row = 0; row < view.pictureHeight; ++row) {
            // Drops the row padding: at width 24 and stride 128, source rows at 0, 128 and 256
            // land at 0, 96 and 192.
            std::memcpy(picture->rgba.data() + static_cast<std::size_t>(row) * view.pictureWidth * 4,
                        view.rgba + row * view.pictureBytesPerRow, static_cast<std::size_t>(view.pictureWidth) * 4);
        }
    }
    // A hidden pointer keeps its last position and picture, ready for when it is shown again
    // without a new one.
    state.visible = view.id != 0;
    if (view.id != 0) {
        state.x = view.x;
        state.y = view.y;
    }
    // The hot spot belongs to the picture: a buffer with the position alone
    // leaves it (mutter zeroes it there).
    if (picture) {
        state.hotX = view.hotX;
        state.hotY = view.hotY;
        // Each new picture is a fresh object with its own serial, so whoever still holds the old
        // one sees it unchanged.
        picture->serial = nextSerial++;
        state.picture = std::move(picture);
    }
    ++state.updates;
}

} // namespace pravex::gnome

/*
 * Encodes an 8-bit RGB image with libpng and writes it to a path. The public function checks the
 * dimensions against the byte count, owns the file and the libpng structures, and lends them to a
 * helper that does the encoding. Success needs both the encoding and the closing of the file to
 * succeed.
 */
#include "decoding/png_writer.hpp"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <png.h>

namespace pravex::receiver {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file) std::fclose(file);
    }
};

// libpng reports errors by longjmp; everything with a destructor lives
// outside this function so that the jump skips none.
bool writeRows(std::FILE* file, const RgbImage& image, png_structp png, png_infop info) {
    // An error in a later libpng call jumps back here with a non-zero value, so this must run
    // before the first of them.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const auto stride = static_cast<std::size_t>(image.width) * 3;
    for (std::int64_t y = 0; y < image.height; ++y) {
        // Rows carry no padding: at width 4 the stride is 12 and row 2 starts at byte 24.
        png_write_row(png, image.pixels.data() + static_cast<std::size_t>(y) * stride);
    }
    png_write_end(png, nullptr);
    return true;
}

} // namespace

Status writePNG(const RgbImage& image, const std::string& path) {
    // 0x7fffffff is the largest dimension PNG allows. A 2x2 image must hold exactly 12 bytes.
    if (image.width <= 0 || image.height <= 0 || image.width > 0x7fffffff || image.height > 0x7fffffff ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3) {
        return makeError(PngWriterError::badPicture, fmt::format("image of {}x{} with {} bytes is not RGB", image.width,
                                                                 image.height, image.pixels.size()));
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file)
        return makeError(PngWriterError::cannotOpen, fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return makeError(PngWriterError::cannotCreate, "cannot create the PNG writer");
    png_infop info = png_create_info_struct(png);
    bool written = info && writeRows(file.get(), image, png, info);
    png_destroy_write_struct(&png, info ? &info : nullptr);
    // Buffered bytes may reach the disk only now, so a failed close counts as a failed write;
    // release() keeps FileCloser from closing twice.
    bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) return makeError(PngWriterError::cannotWrite, fmt::format("cannot write {}", path));
    return Ok{};
}

} // namespace pravex::receiver

// Does a picture show the test pattern of tools/pattern? Compares the parts
// of the pattern that never move (the checkerboard and the text rows; the
// colour bars slide with the frame) with what the pattern draws there, and
// prints their PSNR. A grey or otherwise synthetic picture scores far below
// any real capture, however coarsely encoded.
//
//   bench_pattern_match PICTURE.png [MIN_DB [WIDTHxHEIGHT]]      (MIN_DB default 20)
//
// WIDTHxHEIGHT is the screen the pattern was drawn on. A picture smaller than
// that (a stream carried at a share of the screen's size) is compared with
// the pattern where each of its pixels lands on the screen, and only on the
// checkerboard, away from the squares' edges: the text's dots are finer than
// such a picture's pixels.
//
// Exit status 0 when the PSNR reaches MIN_DB, 1 when it does not, 2 when the
// picture cannot be read.

#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pattern_image.hpp"

int main(int argc, char** argv) {
    int screenWidth = 0;
    int screenHeight = 0;
    if (argc < 2 || argc > 4 || (argc == 4 && std::sscanf(argv[3], "%dx%d", &screenWidth, &screenHeight) != 2)) {
        std::fprintf(stderr, "usage: bench_pattern_match PICTURE.png [MIN_DB [WIDTHxHEIGHT]]\n");
        return 2;
    }
    const double minimum = argc >= 3 ? std::atof(argv[2]) : 20.0;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[1])) {
        std::fprintf(stderr, "bench_pattern_match: cannot read %s\n", argv[1]);
        return 2;
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        std::fprintf(stderr, "bench_pattern_match: cannot decode %s\n", argv[1]);
        return 2;
    }
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    const bool scaled = screenWidth > width && screenHeight > 0;
    const double scale = scaled ? static_cast<double>(width) / screenWidth : 1.0;
    const int drawnWidth = scaled ? screenWidth : width;
    const int drawnHeight = scaled ? screenHeight : height;
    const int barsTop = drawnHeight / 8;
    const int barsBottom = drawnHeight * 3 / 8;
    const int textTop = drawnHeight * 5 / 8;
    const int textBottom = drawnHeight * 7 / 8;
    // Two picture pixels either side of an edge are a blur of both squares.
    const double margin = 2 / scale;
    double squares = 0;
    std::size_t samples = 0;
    for (int y = 0; y < height; ++y) {
        const int sy = static_cast<int>((y + 0.5) / scale);
        if (sy >= barsTop && sy < barsBottom) continue;
        if (scaled && sy >= textTop && sy < textBottom) continue;
        if (scaled && (sy % 32 < margin || 32 - sy % 32 < margin)) continue;
        const std::uint8_t* row = rgb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3;
        for (int x = 0; x < width; ++x) {
            const int sx = static_cast<int>((x + 0.5) / scale);
            if (scaled && (sx % 32 < margin || 32 - sx % 32 < margin)) continue;
            const std::uint32_t expected = pravex::pattern::pixel(sx, sy, drawnWidth, drawnHeight, 0);
            for (int c = 0; c < 3; ++c) {
                const double d =
                    static_cast<double>(row[3 * x + c]) - static_cast<double>((expected >> (16 - 8 * c)) & 0xff);
                squares += d * d;
            }
            samples += 3;
        }
    }
    const double mse = samples > 0 ? squares / static_cast<double>(samples) : 0;
    const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
    std::printf("%dx%d%s: PSNR %.1f dB against the test pattern's still parts (need %.1f)\n", width, height,
                scaled ? " (scaled from the screen's size)" : "", psnr, minimum);
    return psnr >= minimum ? 0 : 1;
}

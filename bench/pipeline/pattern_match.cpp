// Does a picture show the test pattern of tools/pattern? Compares the parts
// of the pattern that never move (the checkerboard and the text rows; the
// colour bars slide with the frame) with what the pattern draws there, and
// prints their PSNR. A grey or otherwise synthetic picture scores far below
// any real capture, however coarsely encoded.
//
//   bench_pattern_match PICTURE.png [MIN_DB]      (MIN_DB default 20)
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
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_pattern_match PICTURE.png [MIN_DB]\n");
        return 2;
    }
    const double minimum = argc == 3 ? std::atof(argv[2]) : 20.0;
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
    const int barsTop = height / 8;
    const int barsBottom = height * 3 / 8;
    double squares = 0;
    std::size_t samples = 0;
    for (int y = 0; y < height; ++y) {
        if (y >= barsTop && y < barsBottom) continue;
        const std::uint8_t* row = rgb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t expected = pravex::pattern::pixel(x, y, width, height, 0);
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
    std::printf("%dx%d: PSNR %.1f dB against the test pattern's still parts (need %.1f)\n", width, height, psnr,
                minimum);
    return psnr >= minimum ? 0 : 1;
}

/*
 * Turns the message into filled squares: each character is looked up in a table of bitmap glyphs,
 * each lit cell becomes one rectangle, and one call fills them all. Nothing is kept between calls.
 * The caller clears the output before and presents it after.
 */
#include "window/waiting_message.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <array>
#include <vector>

namespace pravex::receiver {

namespace {

struct Glyph {
    char character;
    // Top row first; in each string '1' is a lit cell and the leftmost column comes first.
    std::array<const char*, 7> rows;
};

// 5×7 glyphs of the characters the message uses.
constexpr Glyph kGlyphs[] = {
    {'W', {"10001", "10001", "10001", "10101", "10101", "10101", "01010"}},
    {'a', {"00000", "00000", "01110", "00001", "01111", "10001", "01111"}},
    {'i', {"00100", "00000", "01100", "00100", "00100", "00100", "01110"}},
    {'t', {"01000", "01000", "11100", "01000", "01000", "01001", "00110"}},
    {'n', {"00000", "00000", "10110", "11001", "10001", "10001", "10001"}},
    {'g', {"00000", "01111", "10001", "10001", "01111", "00001", "01110"}},
    {'f', {"00110", "01001", "01000", "11100", "01000", "01000", "01000"}},
    {'o', {"00000", "00000", "01110", "10001", "10001", "10001", "01110"}},
    {'r', {"00000", "00000", "10110", "11001", "10000", "10000", "10000"}},
    {'h', {"10000", "10000", "10110", "11001", "10001", "10001", "10001"}},
    {'e', {"00000", "00000", "01110", "10001", "11111", "10000", "01110"}},
    {'s', {"00000", "00000", "01111", "10000", "01110", "00001", "11110"}},
    {'d', {"00001", "00001", "01101", "10011", "10001", "10001", "01111"}},
};

const Glyph* glyphFor(char c) {
    for (const auto& glyph : kGlyphs)
        if (glyph.character == c) return &glyph;
    // The space has no entry and ends here, as would a character added to the message without a
    // glyph.
    return nullptr;
}

} // namespace

void drawWaitingMessage(SDL_Renderer* renderer, int outputWidth, int outputHeight) {
    constexpr int kAdvance = 6; // 5 columns and a gap
    const int columns = static_cast<int>(kWaitingMessage.size()) * kAdvance;
    // A third of the width, but cells of at least 2 pixels: 22 characters make 132 columns, so an
    // output 1920 wide gives 1920 / 396 = 4, and left is (1920 - 528) / 2 = 696.
    const int pixel = std::max(2, outputWidth / (columns * 3));
    const int left = (outputWidth - columns * pixel) / 2;
    const int top = (outputHeight - 7 * pixel) / 2;
    std::vector<SDL_Rect> cells;
    for (std::size_t i = 0; i < kWaitingMessage.size(); ++i) {
        const Glyph* glyph = glyphFor(kWaitingMessage[i]);
        // Still takes up its advance, since positions come from i: this makes the gaps between
        // words.
        if (!glyph) continue;
        for (int row = 0; row < 7; ++row)
            for (int column = 0; column < 5; ++column)
                if (glyph->rows[static_cast<std::size_t>(row)][column] == '1')
                    cells.push_back(SDL_Rect{left + (static_cast<int>(i) * kAdvance + column) * pixel,
                                             top + row * pixel, pixel, pixel});
    }
    SDL_SetRenderDrawColor(renderer, 200, 200, 200, 255);
    SDL_RenderFillRects(renderer, cells.data(), static_cast<int>(cells.size()));
}

} // namespace pravex::receiver

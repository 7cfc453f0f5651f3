#pragma once
// The "Waiting for the sender" line the window shows while no sender is
// connected, drawn with a small built-in bitmap font (no font library).

#include <string_view>

struct SDL_Renderer;

namespace pravex::receiver {

inline constexpr std::string_view kWaitingMessage = "Waiting for the sender";

// Centred in an output of the given size.
void drawWaitingMessage(SDL_Renderer* renderer, int outputWidth, int outputHeight);

} // namespace pravex::receiver

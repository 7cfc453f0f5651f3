#pragma once
// The pointer picture's part of the receiver's statistics document.

#include <nlohmann/json.hpp>

#include "pointer/cursor_picture.hpp"

namespace pravex::receiver {

// Adds the picture counters and "cursorPicture" (null until a good picture
// arrived: its signature, sizes, scale and hot spot) to json.
void addCursorPictureJSON(nlohmann::json& json, const CursorPictureStore& store);

} // namespace pravex::receiver

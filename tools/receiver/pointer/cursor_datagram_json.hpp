#pragma once
// The pointer's part of the receiver's statistics document.

#include <nlohmann/json.hpp>

#include "pointer/cursor_datagram.hpp"

namespace pravex::receiver {

// Adds the datagram counters and rates and the "pointer" object (null until
// a state arrived) to json.
void addCursorStatsJSON(nlohmann::json& json, const ReceiverCursorStats& stats);

} // namespace pravex::receiver

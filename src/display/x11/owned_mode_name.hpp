#pragma once
// Names of the display modes we add to an X server. They carry our prefix
// and the process ID of the sender that added them, so that what a killed
// sender left behind can be told from a running sender's modes and from
// everyone else's: "pravex-<pid>-<output>-<width>x<height>@<rate>".

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pravex {

inline constexpr std::string_view ownedModePrefix = "pravex-";

std::string ownedModeName(pid_t owner, std::string_view outputName, std::uint32_t width, std::uint32_t height,
                          double refreshRate);

// The process that added the mode; none for a name that is not ours.
std::optional<pid_t> ownerOfModeName(std::string_view name);

// True while a process with that ID exists (also when it belongs to
// another user): only a process that is gone lets us take its modes.
bool processExists(pid_t pid);

} // namespace pravex

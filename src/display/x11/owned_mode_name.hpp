#pragma once
// Names of the display modes we add to an X server. They carry our prefix
// and the process that added them, so that what a killed sender left behind
// can be told from a running sender's modes and from everyone else's:
// "pravex-<pid>.<pid namespace>-<output>-<width>x<height>@<rate>". The PID
// namespace keeps senders in other containers that share the X server, whose
// process IDs mean nothing here, from being taken for gone.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pravex {

inline constexpr std::string_view ownedModePrefix = "pravex-";

struct ModeOwner {
    pid_t pid = 0;
    // The inode of /proc/<pid>/ns/pid; 0 where it cannot be read.
    std::uint64_t pidNamespace = 0;
    friend bool operator==(const ModeOwner&, const ModeOwner&) = default;
};

// This process.
ModeOwner currentModeOwner();

std::string ownedModeName(const ModeOwner& owner, std::string_view outputName, std::uint32_t width,
                          std::uint32_t height, double refreshRate);

// The process that added the mode; none for a name that is not ours.
std::optional<ModeOwner> ownerOfModeName(std::string_view name);

// True while a process with that ID exists (also when it belongs to
// another user).
bool processExists(pid_t pid);

// Whether a mode of `owner` is a leftover that `self` may remove: added by
// another process of the same PID namespace that no longer exists.
bool isLeftoverOfEndedSender(const ModeOwner& owner, const ModeOwner& self, bool (*exists)(pid_t) = processExists);

} // namespace pravex

#include "display/x11/owned_mode_name.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>

#include <fmt/format.h>

namespace pravex {

std::string ownedModeName(pid_t owner, std::string_view outputName, std::uint32_t width, std::uint32_t height,
                          double refreshRate) {
    return fmt::format("{}{}-{}-{}x{}@{:.2f}", ownedModePrefix, owner, outputName, width, height, refreshRate);
}

std::optional<pid_t> ownerOfModeName(std::string_view name) {
    if (!name.starts_with(ownedModePrefix)) return std::nullopt;
    name.remove_prefix(ownedModePrefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    pid_t pid = 0;
    const auto digits = name.substr(0, dash);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    return pid;
}

bool processExists(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

} // namespace pravex

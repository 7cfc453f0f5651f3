#include "display/x11/owned_mode_name.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>

#include <fmt/format.h>

namespace pravex {

namespace {

template <class T> std::optional<T> number(std::string_view digits) {
    T value{};
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

} // namespace

ModeOwner currentModeOwner() {
    ModeOwner owner;
    owner.pid = ::getpid();
    struct stat status {};
    if (::stat("/proc/self/ns/pid", &status) == 0) owner.pidNamespace = status.st_ino;
    return owner;
}

std::string ownedModeName(const ModeOwner& owner, std::string_view outputName, std::uint32_t width,
                          std::uint32_t height, double refreshRate) {
    return fmt::format("{}{}.{}-{}-{}x{}@{:.2f}", ownedModePrefix, owner.pid, owner.pidNamespace, outputName, width,
                       height, refreshRate);
}

std::optional<ModeOwner> ownerOfModeName(std::string_view name) {
    if (!name.starts_with(ownedModePrefix)) return std::nullopt;
    name.remove_prefix(ownedModePrefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto owner = name.substr(0, dash);
    const auto dot = owner.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto pid = number<pid_t>(owner.substr(0, dot));
    const auto pidNamespace = number<std::uint64_t>(owner.substr(dot + 1));
    if (!pid || *pid <= 0 || !pidNamespace) return std::nullopt;
    return ModeOwner{*pid, *pidNamespace};
}

bool processExists(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

bool isLeftoverOfEndedSender(const ModeOwner& owner, const ModeOwner& self, bool (*exists)(pid_t)) {
    return owner.pidNamespace == self.pidNamespace && owner.pid != self.pid && !exists(owner.pid);
}

} // namespace pravex

/*
 * Builds and parses the names that tie server objects to a sender's token. The mode name puts the
 * token right after the prefix, so the parser can cut it out again without knowing the output or
 * size.
 */
#include "display/x11/owned_mode_name.hpp"

#include <algorithm>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace pravex {

namespace {

constexpr std::size_t tokenLength = 16;

bool isToken(std::string_view text) {
    return text.size() == tokenLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

std::string newSenderToken() {
    std::random_device random;
    // Two 32-bit draws fill the high and low halves; zero padding then keeps small values at 16
    // digits, as isToken requires.
    const std::uint64_t value = (std::uint64_t{random()} << 32) ^ random();
    return fmt::format("{:016x}", value);
}

std::string senderMarkName(std::string_view token) { return fmt::format("{}{}", senderMarkPrefix, token); }

std::string ownedModeName(std::string_view token, std::string_view outputName, unsigned width, unsigned height,
                          double refreshRate) {
    return fmt::format("{}{}-{}-{}x{}@{:.2f}", ownedModePrefix, token, outputName, width, height, refreshRate);
}

std::optional<std::string> senderTokenOfModeName(std::string_view name) {
    if (!name.starts_with(ownedModePrefix)) return std::nullopt;
    name.remove_prefix(ownedModePrefix.size());
    // The first dash ends the token, so dashes in the output name, as in "DP-1", do no harm.
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
    const auto token = name.substr(0, dash);
    if (!isToken(token)) return std::nullopt;
    return std::string(token);
}

} // namespace pravex

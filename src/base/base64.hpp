#pragma once
// Standard Base64 (original alphabet, with padding). Decoding is strict:
// whitespace, the URL-safe alphabet, missing padding or trailing bytes fail.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace pravex::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> decode(std::string_view text);

} // namespace pravex::base64

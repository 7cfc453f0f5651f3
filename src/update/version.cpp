/*
 * Reads dotted version text into numeric parts and orders two versions part by part. Parsing is
 * all or nothing: one bad part refuses the whole text.
 */
#include "update/version.hpp"

#include <algorithm>

namespace pravex::update {

std::optional<Version> Version::parse(std::string_view text) {
    constexpr std::size_t kMaxParts = 8;
    constexpr std::size_t kMaxDigits = 9;
    Version v;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('.', start);
        std::string_view part =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Nine digits reach at most 999999999, so the 32-bit sum below cannot overflow. The empty
        // check refuses "1..2" and "1.".
        if (part.empty() || part.size() > kMaxDigits) return std::nullopt;
        std::uint32_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        v.parts_.push_back(value);
        if (v.parts_.size() > kMaxParts) return std::nullopt;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    v.text_ = std::string(text);
    return v;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
    std::size_t n = std::max(parts_.size(), other.parts_.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The shorter list is padded with zeros: "1.2" against "1.2.1" compares 0 with 1 at index
        // 2 and is less.
        std::uint32_t a = i < parts_.size() ? parts_[i] : 0;
        std::uint32_t b = i < other.parts_.size() ? other.parts_[i] : 0;
        if (a != b) return a <=> b;
    }
    return std::strong_ordering::equal;
}

} // namespace pravex::update

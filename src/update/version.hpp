#pragma once
// Dotted version numbers ("1", "1.2", "1.2.10"): one to eight parts, each a
// run of one to nine decimal digits. Missing trailing parts count as zero,
// so "1.2" and "1.2.0" are equal; parts compare as numbers, so 1.10 > 1.9.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pravex::update {

class Version {
public:
    static std::optional<Version> parse(std::string_view text);

    const std::string& text() const { return text_; }
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }

private:
    std::vector<std::uint32_t> parts_;
    std::string text_;
};

} // namespace pravex::update

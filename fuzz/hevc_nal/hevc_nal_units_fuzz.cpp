// Arbitrary bytes as a start-code stream and as a length-prefixed access
// unit. Besides crashes and reads outside the input, it checks that every
// unit lies inside the input, that the start-code split yields non-empty
// units with no start code inside and no trailing zero, and that both
// splits survive writing the units out again and splitting once more.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "media/ffmpeg/hevc_nal_units.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool sameUnits(const std::vector<std::span<const std::uint8_t>>& a,
               const std::vector<std::span<const std::uint8_t>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!std::equal(a[i].begin(), a[i].end(), b[i].begin(), b[i].end())) return false;
    }
    return true;
}

void checkAnnexB(std::span<const std::uint8_t> stream) {
    const auto units = pravex::hevc::splitAnnexB(stream);
    std::vector<std::uint8_t> rewritten;
    for (const auto unit : units) {
        check(!unit.empty() && inside(unit, stream));
        check(unit.back() != 0);
        for (std::size_t i = 0; i + 2 < unit.size(); ++i)
            check(!(unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1));
        pravex::hevc::appendAnnexB(rewritten, unit);
    }
    check(sameUnits(pravex::hevc::splitAnnexB(rewritten), units));
}

void checkLengthPrefixed(std::span<const std::uint8_t> accessUnit) {
    const auto units = pravex::hevc::splitLengthPrefixed(accessUnit);
    if (!units) return;
    std::vector<std::uint8_t> rewritten;
    for (const auto unit : *units) {
        check(!unit.empty() && inside(unit, accessUnit));
        pravex::hevc::appendLengthPrefixed(rewritten, unit);
    }
    // A split that succeeds used every byte: writing it out gives the input.
    check(std::equal(rewritten.begin(), rewritten.end(), accessUnit.begin(), accessUnit.end()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    checkAnnexB(input);
    checkLengthPrefixed(input);
    return 0;
}

#pragma once
// HEVC NAL unit framing shared by the encoder backend and the decoder helper:
// splitting start-code (Annex-B) streams, walking 4-byte length-prefixed
// access units, and the NAL unit types the stream relies on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pravex::hevc {

inline constexpr int kNalTypeVPS = 32;
inline constexpr int kNalTypeSPS = 33;
inline constexpr int kNalTypePPS = 34;
// Intra random access point pictures (BLA, IDR, CRA and the reserved IRAP types).
inline constexpr int kFirstIrapNalType = 16;
inline constexpr int kLastIrapNalType = 23;
inline constexpr int kNalTypeIdrWithLeading = 19;
inline constexpr int kNalTypeIdrNoLeading = 20;

inline int nalUnitType(std::span<const std::uint8_t> nal) { return nal.empty() ? -1 : (nal[0] >> 1) & 0x3f; }

inline bool isIrap(int type) { return type >= kFirstIrapNalType && type <= kLastIrapNalType; }

// The NAL units of a start-code stream, without start codes and without the
// zero bytes that pad the end of a unit before the next start code.
inline std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> stream) {
    std::vector<std::span<const std::uint8_t>> units;
    const std::size_t n = stream.size();
    auto findStartCode = [&](std::size_t from) -> std::size_t {
        for (std::size_t i = from; i + 2 < n; ++i) {
            if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) return i;
        }
        return n;
    };
    std::size_t start = findStartCode(0);
    while (start < n) {
        const std::size_t begin = start + 3;
        const std::size_t next = findStartCode(begin);
        std::size_t end = next;
        while (end > begin && stream[end - 1] == 0)
            --end;
        if (end > begin) units.push_back(stream.subspan(begin, end - begin));
        start = next;
    }
    return units;
}

// The NAL units of an access unit in which each is preceded by a 4-byte
// big-endian length. No value when a length runs past the end or is zero.
inline std::optional<std::vector<std::span<const std::uint8_t>>>
splitLengthPrefixed(std::span<const std::uint8_t> accessUnit) {
    std::vector<std::span<const std::uint8_t>> units;
    std::size_t offset = 0;
    while (offset < accessUnit.size()) {
        if (accessUnit.size() - offset < 4) return std::nullopt;
        const std::uint8_t* p = accessUnit.data() + offset;
        const std::size_t length =
            (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | std::size_t{p[3]};
        offset += 4;
        if (length == 0 || length > accessUnit.size() - offset) return std::nullopt;
        units.push_back(accessUnit.subspan(offset, length));
        offset += length;
    }
    return units;
}

inline void appendLengthPrefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
    const auto length = static_cast<std::uint32_t>(nal.size());
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), nal.begin(), nal.end());
}

inline void appendAnnexB(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
    static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), nal.begin(), nal.end());
}

} // namespace pravex::hevc

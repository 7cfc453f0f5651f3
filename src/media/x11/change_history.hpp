#pragma once
// Which rows of the screen's picture changed between two pictures the
// capture stream read. Each picture read is a generation; a buffer that
// holds the picture of generation g needs the rows changed since g to show
// the latest one. Only the last kKept generations are remembered: a buffer
// older than that, or never written, is written whole. Pure; used on the
// capture thread only.

#include <cstdint>
#include <deque>
#include <optional>

#include "media/x11/row_bands.hpp"

namespace pravex::x11 {

class ChangeHistory {
public:
    static constexpr std::size_t kKept = 8;
    // What a buffer holds before it was first written.
    static constexpr std::uint64_t kNothing = 0;

    // A new picture differs from the previous one in rows; returns its
    // generation.
    std::uint64_t record(const RowBands& rows);
    // Forgets every change: the next picture is unrelated to the ones
    // before (another size, another place).
    void forget();
    std::uint64_t latest() const { return latest_; }
    // The rows that differ between the picture of generation and the
    // latest one; nullopt when unknown (everything differs).
    std::optional<RowBands> changedSince(std::uint64_t generation) const;

private:
    std::uint64_t latest_ = kNothing;
    // The changes of generations latest_ - size() + 1 .. latest_.
    std::deque<RowBands> changes_;
};

} // namespace pravex::x11

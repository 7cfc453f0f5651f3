#include "media/x11/change_history.hpp"

namespace pravex::x11 {

std::uint64_t ChangeHistory::record(const RowBands& rows) {
    changes_.push_back(rows);
    if (changes_.size() > kKept) changes_.pop_front();
    return ++latest_;
}

void ChangeHistory::forget() {
    changes_.clear();
    // The generations go on counting, so that no buffer's is taken for a
    // later picture's.
    ++latest_;
}

std::optional<RowBands> ChangeHistory::changedSince(std::uint64_t generation) const {
    if (generation == kNothing || generation > latest_) return std::nullopt;
    const std::uint64_t behind = latest_ - generation;
    if (behind > changes_.size()) return std::nullopt;
    RowBands rows;
    for (std::size_t i = changes_.size() - static_cast<std::size_t>(behind); i < changes_.size(); ++i)
        rows.add(changes_[i]);
    return rows;
}

} // namespace pravex::x11

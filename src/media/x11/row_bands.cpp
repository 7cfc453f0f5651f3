/*
 * Keeps changed rows as a sorted list of bands that neither overlap nor touch. Both add()
 * overloads and forPicture() go through the same merging insert, which the binary search there
 * relies on.
 */
#include "media/x11/row_bands.hpp"

#include <algorithm>
#include <limits>

namespace pravex::x11 {

RowBands RowBands::all(int height) {
    RowBands rows;
    rows.add(0, height);
    return rows;
}

void RowBands::add(int first, int end) {
    if (end <= first) return;
    // The first band that ends at or after first: it and the ones after it
    // that start at or before end merge with the new band.
    auto begin = std::lower_bound(bands_.begin(), bands_.end(), first,
                                  [](const RowBand& band, int row) { return band.end < row; });
    auto last = begin;
    // Bands that only touch merge too: adding [4, 6) to [0, 4), [6, 8), [12, 14) leaves [0, 8),
    // [12, 14).
    while (last != bands_.end() && last->first <= end) {
        first = std::min(first, last->first);
        end = std::max(end, last->end);
        ++last;
    }
    begin = bands_.erase(begin, last);
    bands_.insert(begin, RowBand{first, end});
}

void RowBands::add(const RowBands& other) {
    for (const RowBand& band : other.bands_)
        add(band.first, band.end);
}

int RowBands::rowCount() const {
    int rows = 0;
    for (const RowBand& band : bands_)
        rows += band.end - band.first;
    return rows;
}

RowBands RowBands::forPicture(int height, std::size_t maxBands) const {
    RowBands rows;
    for (const RowBand& band : bands_) {
        // Rounds outwards to even rows, so [3, 5) becomes [2, 6). At an odd height the last band
        // ends at height itself.
        const int first = std::max(band.first, 0) & ~1;
        const int end = std::min(band.end + (band.end & 1), height);
        // Widening can make neighbours meet, and add() then joins them.
        rows.add(first, end);
    }
    // A maxBands of 0 counts as 1, since the loop needs two bands to join.
    while (rows.bands_.size() > std::max<std::size_t>(maxBands, 1)) {
        std::size_t narrowest = 1;
        int gap = std::numeric_limits<int>::max();
        for (std::size_t i = 1; i < rows.bands_.size(); ++i) {
            const int between = rows.bands_[i].first - rows.bands_[i - 1].end;
            if (between < gap) {
                gap = between;
                narrowest = i;
            }
        }
        // The upper band grows over the gap and the lower one, so unchanged rows between them are
        // now included.
        rows.bands_[narrowest - 1].end = rows.bands_[narrowest].end;
        rows.bands_.erase(rows.bands_.begin() + static_cast<std::ptrdiff_t>(narrowest));
    }
    return rows;
}

} // namespace pravex::x11

#pragma once
// Sets of picture rows, kept as sorted, disjoint, non-adjacent bands
// [first, end). The capture stream uses them for what changed on the screen
// since a picture was read or converted, so that only those rows are read
// and converted again. Pure; not thread-safe.

#include <vector>

namespace pravex::x11 {

struct RowBand {
    int first = 0;
    int end = 0; // one past the last row
    friend bool operator==(const RowBand&, const RowBand&) = default;
};

class RowBands {
public:
    RowBands() = default;
    static RowBands all(int height);

    // Adds [first, end); empty and inverted bands add nothing.
    void add(int first, int end);
    void add(const RowBands& other);
    void clear() { bands_.clear(); }

    bool empty() const { return bands_.empty(); }
    int rowCount() const;
    const std::vector<RowBand>& bands() const { return bands_; }

    // Within [0, height), widened to even rows at both ends (a chroma row
    // covers two picture rows), then joined while more than maxBands remain,
    // closing the smallest gaps first.
    RowBands forPicture(int height, std::size_t maxBands) const;

    friend bool operator==(const RowBands&, const RowBands&) = default;

private:
    std::vector<RowBand> bands_;
};

} // namespace pravex::x11

#pragma once

#include <QByteArray>

#include <optional>
#include <vector>

namespace velta {

// A face's feature print: uniform local-binary-pattern histograms over a grid of cells
// of the upright face crop, each cell's histogram summing to 1. Stored as "VLBP" + a
// little-endian count of cells + 59 float32 bins per cell.
struct FacePrint {
    static constexpr int binsPerCell = 59;
    std::vector<float> bins; // cells × binsPerCell

    int cells() const { return int(bins.size()) / binsPerCell; }

    QByteArray encode() const;
    static std::optional<FacePrint> decode(const QByteArray &bytes);
    // Chi-square distance averaged over the cells: 0 for the same print, at most 1.
    // None when the two prints have different grids.
    static std::optional<float> distance(const FacePrint &a, const FacePrint &b);
};

} // namespace velta

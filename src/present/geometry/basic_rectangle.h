#pragma once

namespace quorvel {

// A rectangle by its edges; right and bottom lie just outside it, so the width is
// right - left. In surface pixels (int) or in frame coordinates normalised to 0..1
// (double, {0, 0, 1, 1} being the whole frame).
template <typename T>
struct BasicRectangle {
    T left{};
    T top{};
    T right{};
    T bottom{};

    T width() const { return right - left; }
    T height() const { return bottom - top; }
    bool operator==(const BasicRectangle&) const = default;
};

template <typename T>
struct BasicRectSize {
    T width{};
    T height{};

    bool operator==(const BasicRectSize&) const = default;
};

}  // namespace quorvel

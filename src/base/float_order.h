// The one ordering of floating-point keys for every sort that may meet NaN:
// a total order in which NaN comes after every number (ascending or
// descending) and NaN equals NaN. A plain `<` is not a strict weak ordering
// once NaN is present, and std::sort on it is undefined behaviour.
#pragma once

#include <cmath>

namespace zarvo::base {

// -1, 0 or 1 for a before, equal to, or after b in ascending order, NaN last.
template <typename F>
int compare_ascending_nan_last(F a, F b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The same, highest first, NaN still last.
template <typename F>
int compare_descending_nan_last(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return compare_ascending_nan_last(a, b);
  return compare_ascending_nan_last(b, a);
}

// Comparators for std::sort and friends over plain float keys.
struct AscendingNanLast {
  template <typename F>
  bool operator()(F a, F b) const {
    return compare_ascending_nan_last(a, b) < 0;
  }
};
struct DescendingNanLast {
  template <typename F>
  bool operator()(F a, F b) const {
    return compare_descending_nan_last(a, b) < 0;
  }
};

}  // namespace zarvo::base

// One ordering of float keys for every sort of this subsystem: a total order
// in which NaN sorts after every number (ascending or descending) and NaN
// equals NaN, so std::stable_sort always gets a strict weak ordering.
#pragma once

#include <cmath>

namespace zarvo::vector {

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
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  return b < a ? -1 : (a < b ? 1 : 0);
}

}  // namespace zarvo::vector

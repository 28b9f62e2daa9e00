// Unwrapping results in benchmark setup: a benchmark cannot measure anything
// once its setup failed, so it prints the error and exits.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/result.h"

namespace zarvo::bench {

template <typename T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "fatal: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

inline void must(const Status& s) {
  if (!s) {
    std::fprintf(stderr, "fatal: %s\n", s.error().message().c_str());
    std::exit(1);
  }
}

}  // namespace zarvo::bench

// The grid pass's 256-bit build: the two steps of adding a band of cells,
// for 8-bit samples of a planar picture, in AVX2 integer vectors. The only
// code of the judge built for a processor feature; grid_pass_builds()
// offers it where the processor has the feature.
//
// The functions carry the target themselves rather than the file being
// built with -mavx2: built so, every inline function of a header this file
// uses (std::copy, std::min) would be compiled with AVX2 instructions too,
// and the linker may keep that copy for the whole program, which a
// processor without AVX2 cannot run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "media/cut_judge/grid_pass.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZARVO_GRID_PASS_VECTOR256 1
#endif

namespace zarvo::media::cut_judge {

#if ZARVO_GRID_PASS_VECTOR256
// `rows` rows of `count` 8-bit samples, `row_stride` bytes apart from
// `first_row`, added column by column into `column_sums`.
__attribute__((target("avx2"))) void add_rows_vector256(const std::uint8_t* first_row, std::ptrdiff_t row_stride,
                                                          int rows, int count, std::uint16_t* column_sums);
// A band's column sums cut into its cells (`columns` their bounds), added
// into `sums`.
__attribute__((target("avx2"))) void add_band_vector256(const std::uint16_t* column_sums,
                                                          const std::array<int, kGridWidth + 1>& columns,
                                                          std::uint64_t* sums);
// Whether this processor runs them.
bool vector256_runs_here();
#endif

}  // namespace zarvo::media::cut_judge

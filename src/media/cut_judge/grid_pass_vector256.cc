#include "media/cut_judge/grid_pass_vector256.h"

#if ZARVO_GRID_PASS_VECTOR256

#include <immintrin.h>

namespace zarvo::media::cut_judge {
namespace {

// The portable build's two steps (grid_pass.cc) for 8-bit samples of a
// planar picture (nearly every decoded picture), in 256-bit vectors: 16
// samples of a row widened and added in two instructions, four strips of 16
// columns added down all the rows at once in registers; then 8 column sums
// of a cell at a time, in 32-bit lanes as the portable build has them. The
// portable loops vectorise to 128 bits at best: 15 instructions for two
// rows of 16 samples, against 4 here.
__attribute__((target("avx2"))) inline __m256i sixteen_samples_at(const std::uint8_t* at) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

}  // namespace

__attribute__((target("avx2"))) void add_rows_vector256(const std::uint8_t* first_row, std::ptrdiff_t row_stride,
                                                          int rows, int count, std::uint16_t* column_sums) {
  int x = 0;
  for (; x + 64 <= count; x += 64) {
    __m256i s0 = _mm256_setzero_si256();
    __m256i s1 = s0;
    __m256i s2 = s0;
    __m256i s3 = s0;
    const std::uint8_t* row = first_row + x;
    for (int r = 0; r < rows; ++r, row += row_stride) {
      s0 = _mm256_add_epi16(s0, sixteen_samples_at(row));
      s1 = _mm256_add_epi16(s1, sixteen_samples_at(row + 16));
      s2 = _mm256_add_epi16(s2, sixteen_samples_at(row + 32));
      s3 = _mm256_add_epi16(s3, sixteen_samples_at(row + 48));
    }
    __m256i* out = reinterpret_cast<__m256i*>(column_sums + x);
    _mm256_storeu_si256(out, s0);
    _mm256_storeu_si256(out + 1, s1);
    _mm256_storeu_si256(out + 2, s2);
    _mm256_storeu_si256(out + 3, s3);
  }
  for (; x + 16 <= count; x += 16) {
    __m256i s = _mm256_setzero_si256();
    const std::uint8_t* row = first_row + x;
    for (int r = 0; r < rows; ++r, row += row_stride) s = _mm256_add_epi16(s, sixteen_samples_at(row));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(column_sums + x), s);
  }
  for (; x < count; ++x) {
    std::uint16_t sum = 0;
    const std::uint8_t* row = first_row + x;
    for (int r = 0; r < rows; ++r, row += row_stride) sum = static_cast<std::uint16_t>(sum + *row);
    column_sums[x] = sum;
  }
}

__attribute__((target("avx2"))) void add_band_vector256(const std::uint16_t* column_sums,
                                                          const std::array<int, kGridWidth + 1>& columns,
                                                          std::uint64_t* sums) {
  for (int c = 0; c < kGridWidth; ++c) {
    int x = columns[c];
    __m256i lanes = _mm256_setzero_si256();
    for (; x + 8 <= columns[c + 1]; x += 8) {
      lanes = _mm256_add_epi32(
          lanes, _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column_sums + x))));
    }
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
    std::uint64_t sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(half));
    for (; x < columns[c + 1]; ++x) sum += column_sums[x];
    sums[c] += sum;
  }
}

bool vector256_runs_here() {
  static const bool runs = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return runs;
}

}  // namespace zarvo::media::cut_judge

#endif

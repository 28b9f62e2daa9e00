#include "ai/tensor/blas.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace zarvo::ai::tensor {
namespace {

// Below this much work per thread, waking OpenBLAS's threads costs more than
// they save: attention's per-head products (a few MFLOP) run on the calling
// thread, a small encoder's projections on a few threads, and only large
// products on all of them. Measured with the tensor benchmark on a busy
// 16-core machine, where too many threads per call cost the most.
constexpr double kFlopsPerThread = 32e6;

struct BlasOwner {
  std::mutex mutex;
  // guarded by mutex
  int single_threaded_scopes = 0;
  // guarded by mutex; the most threads a call may use, and the count to
  // restore when the last scope ends.
  int threads = 0;
  // guarded by mutex; the count last given to OpenBLAS.
  int current = 0;
  // single_threaded_scopes, readable without the lock: it turns positive
  // only after OpenBLAS is set to one thread, and drops to zero before the
  // count is raised again.
  std::atomic<int> scopes_seen{0};

  BlasOwner() : threads(openblas_get_num_threads()), current(threads) {}

  void use(int count) {
    if (count != current) {
      openblas_set_num_threads(count);
      current = count;
    }
  }
};

BlasOwner& owner() {
  // Never destroyed: BLAS may still be called while statics are torn down.
  static BlasOwner* o = new BlasOwner();
  return *o;
}

CBLAS_TRANSPOSE to_cblas(Transpose t) { return t == Transpose::kYes ? CblasTrans : CblasNoTrans; }

// An empty sum; OpenBLAS would refuse the zero leading dimensions.
void scale_only(std::size_t m, std::size_t n, float beta, float* c, std::size_t ldc) {
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
  }
}

void call_blas(Transpose trans_a, Transpose trans_b, std::size_t m, std::size_t n, std::size_t k, float alpha,
               const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
               std::size_t ldc) {
  cblas_sgemm(CblasRowMajor, to_cblas(trans_a), to_cblas(trans_b), static_cast<blasint>(m),
              static_cast<blasint>(n), static_cast<blasint>(k), alpha, a, static_cast<blasint>(lda),
              b, static_cast<blasint>(ldb), beta, c, static_cast<blasint>(ldc));
}

}  // namespace

void sgemm(Transpose trans_a, Transpose trans_b, std::size_t m, std::size_t n, std::size_t k,
           float alpha, const float* a, std::size_t lda, const float* b, std::size_t ldb,
           float beta, float* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    scale_only(m, n, beta, c, ldc);
    return;
  }
  BlasOwner& o = owner();
  std::lock_guard lock(o.mutex);
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  const int wanted = o.single_threaded_scopes > 0
                         ? 1
                         : static_cast<int>(std::clamp(flops / kFlopsPerThread, 1.0, static_cast<double>(o.threads)));
  o.use(wanted);
  call_blas(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  // Other BLAS users of the process (FAISS) keep seeing the default count.
  if (o.single_threaded_scopes == 0) o.use(o.threads);
}

void sgemm_tile(Transpose trans_a, Transpose trans_b, std::size_t m, std::size_t n, std::size_t k,
                float alpha, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                float beta, float* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    scale_only(m, n, beta, c, ldc);
    return;
  }
  if (owner().scopes_seen.load(std::memory_order_acquire) == 0) {
    sgemm(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  call_blas(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

int blas_thread_count() {
  BlasOwner& o = owner();
  std::lock_guard lock(o.mutex);
  return o.threads;
}

ScopedSingleThreadedBlas::ScopedSingleThreadedBlas() {
  BlasOwner& o = owner();
  std::lock_guard lock(o.mutex);
  if (o.single_threaded_scopes++ == 0) o.use(1);
  o.scopes_seen.store(o.single_threaded_scopes, std::memory_order_release);
}

ScopedSingleThreadedBlas::~ScopedSingleThreadedBlas() {
  BlasOwner& o = owner();
  std::lock_guard lock(o.mutex);
  o.scopes_seen.store(o.single_threaded_scopes - 1, std::memory_order_release);
  if (--o.single_threaded_scopes == 0) o.use(o.threads);
}

}  // namespace zarvo::ai::tensor

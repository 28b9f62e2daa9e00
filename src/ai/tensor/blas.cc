#include "ai/tensor/blas.h"

#include <cblas.h>

#include <mutex>

namespace zarvo::ai::tensor {
namespace {

struct BlasOwner {
  std::mutex mutex;
  // guarded by mutex
  int single_threaded_scopes = 0;
  // guarded by mutex; the count to restore when the last scope ends.
  int threads = 0;

  BlasOwner() : threads(openblas_get_num_threads()) {}
};

BlasOwner& owner() {
  // Never destroyed: BLAS may still be called while statics are torn down.
  static BlasOwner* o = new BlasOwner();
  return *o;
}

CBLAS_TRANSPOSE to_cblas(Transpose t) { return t == Transpose::kYes ? CblasTrans : CblasNoTrans; }

}  // namespace

void sgemm(Transpose trans_a, Transpose trans_b, std::size_t m, std::size_t n, std::size_t k,
           float alpha, const float* a, std::size_t lda, const float* b, std::size_t ldb,
           float beta, float* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  BlasOwner& o = owner();
  std::lock_guard lock(o.mutex);
  cblas_sgemm(CblasRowMajor, to_cblas(trans_a), to_cblas(trans_b), static_cast<blasint>(m),
              static_cast<blasint>(n), static_cast<blasint>(k), alpha, a, static_cast<blasint>(lda),
              b, static_cast<blasint>(ldb), beta, c, static_cast<blasint>(ldc));
}

int blas_thread_count() {
  BlasOwner& o = owner();
  std::lock_guard lock(o.mutex);
  return o.threads;
}

ScopedSingleThreadedBlas::ScopedSingleThreadedBlas() {
  BlasOwner& o = owner();
  std::lock_guard lock(o.mutex);
  if (o.single_threaded_scopes++ == 0) openblas_set_num_threads(1);
}

ScopedSingleThreadedBlas::~ScopedSingleThreadedBlas() {
  BlasOwner& o = owner();
  std::lock_guard lock(o.mutex);
  if (--o.single_threaded_scopes == 0) openblas_set_num_threads(o.threads);
}

}  // namespace zarvo::ai::tensor

// The process's one owner of OpenBLAS's thread count, and the GEMM every model
// runs through it.
//
// OpenBLAS keeps one thread count for the whole process, and Debian's 0.3.21
// pthread build shares one pool of worker threads among all callers. Calls
// from this module are therefore taken one at a time, each with a thread
// count sized to its work (small products gain nothing from waking threads),
// and the default count is restored after each so other BLAS users of the
// process (FAISS) see it unchanged. OpenBLAS promises no bits: a value
// comes out otherwise on another kernel family (Haswell, Zen, SkylakeX...),
// on another thread count, and at another place in a call (its edge kernels
// sum in another order). A call gives the bits of the same call on the same
// count only, so code whose numbers must not change with the threads free
// or with what else runs (the tensor ops) makes every product a
// single-threaded call whose bounds follow the shape alone; sgemm() itself
// runs on one thread while any ScopedSingleThreadedBlas lives anywhere.
// Code that runs BLAS from threads of its own
// (the vector index build, the tensor ops' parallel loops) asks for
// single-threaded BLAS for a while through ScopedSingleThreadedBlas instead
// of setting the count itself.
#pragma once

#include <cstddef>

namespace zarvo::ai::tensor {

enum class Transpose { kNo, kYes };

// C[m×n] = alpha · op(A) · op(B) + beta · C, all row-major; op(A) is m×k and
// op(B) is k×n; lda, ldb and ldc are the row strides of A, B and C as stored.
void sgemm(Transpose trans_a, Transpose trans_b, std::size_t m, std::size_t n, std::size_t k,
           float alpha, const float* a, std::size_t lda, const float* b, std::size_t ldb,
           float beta, float* c, std::size_t ldc);

// The same product for one tile of a GEMM that the caller splits over
// threads of its own (the tensor layer's parallel loops): OpenBLAS runs on
// the calling thread without the owner's lock, so several threads may call
// it at once. Only for callers that keep a ScopedSingleThreadedBlas alive
// around all their tiles; with none alive anywhere it is sgemm().
void sgemm_tile(Transpose trans_a, Transpose trans_b, std::size_t m, std::size_t n, std::size_t k,
                float alpha, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                float beta, float* c, std::size_t ldc);

// The most threads a call uses outside single-threaded scopes (OpenBLAS's
// count when the process started).
int blas_thread_count();

// While at least one of these lives, OpenBLAS runs every call on the calling
// thread only; the count in use before the first one is restored after the
// last one ends. The count only changes while no call of this module is
// inside BLAS.
class ScopedSingleThreadedBlas {
 public:
  ScopedSingleThreadedBlas();
  ~ScopedSingleThreadedBlas();
  ScopedSingleThreadedBlas(const ScopedSingleThreadedBlas&) = delete;
  ScopedSingleThreadedBlas& operator=(const ScopedSingleThreadedBlas&) = delete;
};

}  // namespace zarvo::ai::tensor

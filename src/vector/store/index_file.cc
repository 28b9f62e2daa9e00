#include "vector/store/index_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include <omp.h>

#include <algorithm>
#include <thread>

#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexScalarQuantizer.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/impl/io.h>
#include <faiss/invlists/InvertedLists.h>
#include <faiss/index_io.h>
#include <fmt/format.h>

#include "ai/tensor/blas.h"
#include "ai/tensor/kernels.h"
#include "base/uuid.h"
#include "storage/atomic_file.h"
#include "storage/file_io.h"

namespace zarvo::vector::store {

std::string_view distance_type_name(DistanceType type) {
  return type == DistanceType::kL2 ? "l2" : "dot";
}

std::string_view index_kind_name(IndexKind kind) {
  return kind == IndexKind::kIvfPq ? "IVF_PQ" : "IVF_SQ";
}

namespace {

faiss::MetricType metric_of(DistanceType type) {
  return type == DistanceType::kL2 ? faiss::METRIC_L2 : faiss::METRIC_INNER_PRODUCT;
}

std::unique_ptr<faiss::IndexIVF> make_ivf(const IndexParams& params, int dim,
                                          std::uint32_t num_partitions) {
  const faiss::MetricType metric = metric_of(params.distance);
  faiss::IndexFlat* quantizer = new faiss::IndexFlat(dim, metric);
  std::unique_ptr<faiss::IndexIVF> ivf;
  if (params.kind == IndexKind::kIvfPq) {
    auto pq = std::make_unique<faiss::IndexIVFPQ>(quantizer, dim, num_partitions,
                                                  params.num_sub_vectors, params.num_bits, metric);
    pq->pq.cp.niter = static_cast<int>(params.max_iterations);
    pq->pq.cp.max_points_per_centroid = static_cast<int>(params.sample_rate);
    ivf = std::move(pq);
  } else {
    ivf = std::make_unique<faiss::IndexIVFScalarQuantizer>(
        quantizer, dim, num_partitions, faiss::ScalarQuantizer::QT_8bit, metric);
  }
  ivf->own_fields = true;
  ivf->cp.niter = static_cast<int>(params.max_iterations);
  ivf->cp.max_points_per_centroid = static_cast<int>(params.sample_rate);
  return ivf;
}

// Index files are immutable and uniquely named, so a cached copy can never
// be stale; the cache only bounds how many stay in memory.
class IndexCache {
 public:
  static IndexCache& instance() {
    static IndexCache* cache = new IndexCache();
    return *cache;
  }

  std::shared_ptr<const faiss::Index> find(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == path) {
        entries_.splice(entries_.begin(), entries_, it);
        return it->second;
      }
    }
    return nullptr;
  }

  void put(const std::filesystem::path& path, std::shared_ptr<const faiss::Index> index) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const auto& e) { return e.first == path; });
    entries_.emplace_front(path, std::move(index));
    while (entries_.size() > kCapacity) entries_.pop_back();
  }

 private:
  static constexpr std::size_t kCapacity = 8;
  std::mutex mu_;
  std::list<std::pair<std::filesystem::path, std::shared_ptr<const faiss::Index>>> entries_;
};

// FAISS's OpenMP workers spin against OpenBLAS's own threads and lose more
// than they gain for our work (one query at a time; training whose large
// products BLAS already spreads over the cores). The OpenMP setting changed
// here is the calling thread's alone.
class SingleOmpThread {
 public:
  SingleOmpThread() : previous_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~SingleOmpThread() { omp_set_num_threads(previous_); }
  SingleOmpThread(const SingleOmpThread&) = delete;
  SingleOmpThread& operator=(const SingleOmpThread&) = delete;

 private:
  int previous_;
};

// FAISS trains the sub-quantizers of a product quantiser one after another,
// each a k-means too small to keep the cores busy. They are independent, so
// they are trained side by side on threads of their own instead.
void train_pq_codebooks(faiss::IndexIVFPQ& ivf, std::size_t n, const float* x,
                        std::uint32_t sample_rate) {
  const std::size_t d = ivf.d;
  faiss::ProductQuantizer& pq = ivf.pq;
  const std::size_t ntrain = std::min<std::size_t>(n, pq.ksub * std::max<std::uint32_t>(sample_rate, 1));
  // An even stride over the rows keeps the sample deterministic.
  std::vector<float> sample(ntrain * d);
  for (std::size_t i = 0; i < ntrain; ++i) {
    const std::size_t row = i * n / ntrain;
    std::copy_n(x + row * d, d, sample.data() + i * d);
  }
  std::vector<faiss::Index::idx_t> lists(ntrain);
  ivf.quantizer->assign(static_cast<faiss::Index::idx_t>(ntrain), sample.data(), lists.data());
  std::vector<float> residuals(ntrain * d);
  ivf.quantizer->compute_residual_n(static_cast<faiss::Index::idx_t>(ntrain), sample.data(),
                                    residuals.data(), lists.data());
  sample = {};

  const std::size_t workers =
      std::min<std::size_t>(pq.M, std::max(1u, std::thread::hardware_concurrency()));
  // The workers already fill the cores; BLAS threads of their own would only
  // spin against each other. OpenBLAS's setting is process-wide, so it is
  // restored as soon as the codebooks are trained.
  std::optional<ai::tensor::ScopedSingleThreadedBlas> single_threaded_blas(std::in_place);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      omp_set_num_threads(1);
      try {
        std::vector<float> slice(ntrain * pq.dsub);
        for (std::size_t m = w; m < pq.M; m += workers) {
          for (std::size_t i = 0; i < ntrain; ++i) {
            std::copy_n(residuals.data() + i * d + m * pq.dsub, pq.dsub, slice.data() + i * pq.dsub);
          }
          faiss::Clustering clustering(static_cast<int>(pq.dsub), static_cast<int>(pq.ksub), pq.cp);
          faiss::IndexFlatL2 assigner(static_cast<faiss::Index::idx_t>(pq.dsub));
          clustering.train(static_cast<faiss::Index::idx_t>(ntrain), slice.data(), assigner);
          std::copy(clustering.centroids.begin(), clustering.centroids.end(),
                    pq.centroids.begin() + static_cast<long>(m * pq.ksub * pq.dsub));
        }
      } catch (const std::exception& e) {
        failures[w] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  single_threaded_blas.reset();
  for (const auto& f : failures) {
    if (!f.empty()) throw std::runtime_error(f);
  }
  ivf.precompute_table();
  ivf.is_trained = true;
}

}  // namespace

Result<std::shared_ptr<const faiss::Index>> train_index(const IndexParams& params, int dim,
                                                        std::uint32_t num_partitions,
                                                        std::span<const float> vectors,
                                                        std::span<const std::int64_t> ids) {
  SingleOmpThread single_omp_thread;
  try {
    std::unique_ptr<faiss::IndexIVF> ivf = make_ivf(params, dim, num_partitions);
    const auto n = static_cast<faiss::Index::idx_t>(ids.size());
    if (auto* pq = dynamic_cast<faiss::IndexIVFPQ*>(ivf.get())) {
      pq->train_q1(static_cast<std::size_t>(n), vectors.data(), false, pq->metric_type);
      train_pq_codebooks(*pq, static_cast<std::size_t>(n), vectors.data(), params.sample_rate);
    } else {
      ivf->train(n, vectors.data());
    }
    ivf->add_with_ids(n, vectors.data(), ids.data());
    return std::shared_ptr<const faiss::Index>(std::move(ivf));
  } catch (const std::exception& e) {
    return make_error(e.what(), ErrorKind::kInvalidInput);
  }
}

namespace {

// Hands FAISS's serialised bytes straight to a descriptor, keeping the first
// system error for the message (FAISS itself only says "write error").
struct FdIndexWriter : faiss::IOWriter {
  explicit FdIndexWriter(int fd) : fd(fd) {}
  size_t operator()(const void* ptr, size_t size, size_t nitems) override {
    if (error) return 0;
    Status written = storage::write_all(fd, std::string_view(static_cast<const char*>(ptr), size * nitems));
    if (!written) {
      error = std::move(written.error());
      return 0;
    }
    return nitems;
  }
  int fd;
  std::optional<Error> error;
};

}  // namespace

Status write_index_file(const faiss::Index& index, const std::filesystem::path& target) {
  const std::filesystem::path temp =
      target.parent_path() /
      fmt::format(".{}.tmp.{}", target.filename().string(), base::Uuid::new_v4().simple());
  auto replaced = storage::replace_file_atomically(target, temp, [&index](int fd) -> Status {
    FdIndexWriter writer(fd);
    try {
      faiss::write_index(&index, &writer);
    } catch (const std::exception& e) {
      if (writer.error) return std::unexpected(std::move(*writer.error));
      return make_error(e.what(), ErrorKind::kIo);
    }
    return ok();
  });
  if (replaced) return ok();
  return make_errorf(ErrorKind::kIo, "cannot write index file {}: {}", target.string(),
                     replaced.error().error.message());
}

Result<std::shared_ptr<const faiss::Index>> load_index_file(const std::filesystem::path& path) {
  if (auto cached = IndexCache::instance().find(path)) return cached;
  try {
    std::shared_ptr<const faiss::Index> index(faiss::read_index(path.c_str()));
    IndexCache::instance().put(path, index);
    return index;
  } catch (const std::exception& e) {
    return make_errorf(ErrorKind::kIo, "cannot read index file {}: {}", path.string(), e.what());
  }
}

void remember_index_file(const std::filesystem::path& path,
                         std::shared_ptr<const faiss::Index> index) {
  IndexCache::instance().put(path, std::move(index));
}

std::uint32_t index_partition_count(const faiss::Index& index) {
  const auto* ivf = dynamic_cast<const faiss::IndexIVF*>(&index);
  return ivf ? static_cast<std::uint32_t>(ivf->nlist) : 0;
}

namespace {

// Debian's FAISS is built for plain x86-64, and its scalar-quantiser scan
// decodes each stored byte through a call: at 768 dimensions an IVF_SQ query
// probing 20 lists spends tens of milliseconds there. 8-bit codes (the only
// kind the store builds) are scanned here instead, with the tensor layer's
// kernels chosen for the CPU, lists and codes read in place from FAISS's
// index.
bool scans_sq8_itself(const faiss::IndexIVFScalarQuantizer& ivf) {
  const auto d = static_cast<std::size_t>(ivf.d);
  return ivf.sq.qtype == faiss::ScalarQuantizer::QT_8bit && ivf.sq.trained.size() == 2 * d &&
         ivf.code_size == d &&
         (ivf.metric_type == faiss::METRIC_L2 || ivf.metric_type == faiss::METRIC_INNER_PRODUCT) &&
         dynamic_cast<const faiss::IndexFlat*>(ivf.quantizer) != nullptr;
}

std::vector<IndexHit> search_sq8(const faiss::IndexIVFScalarQuantizer& ivf, const float* query,
                                 std::size_t k, std::size_t nprobe,
                                 const std::vector<std::uint8_t>* bitmap) {
  const auto d = static_cast<std::size_t>(ivf.d);
  const bool l2 = ivf.metric_type == faiss::METRIC_L2;
  const auto& kernels = ai::tensor::quantized_kernels();
  const auto& dense = ai::tensor::kernels();
  // The lists to probe: the centroids nearest the query (FAISS's own flat
  // search of them costs as much as the scan below).
  const float* centroids = static_cast<const faiss::IndexFlat*>(ivf.quantizer)->get_xb();
  const std::size_t nlist = ivf.nlist;
  std::vector<std::pair<float, faiss::Index::idx_t>> coarse(nlist);
  for (std::size_t l = 0; l < nlist; ++l) {
    const float* centroid = centroids + l * d;
    // Ascending order probes the best first: the smallest distance, or the
    // largest inner product (negated).
    coarse[l] = {l2 ? dense.squared_l2(query, centroid, d) : -dense.inner_product(query, centroid, d),
                 static_cast<faiss::Index::idx_t>(l)};
  }
  nprobe = std::min(nprobe, nlist);
  std::partial_sort(coarse.begin(), coarse.begin() + static_cast<long>(nprobe), coarse.end());
  std::vector<faiss::Index::idx_t> lists(nprobe);
  for (std::size_t p = 0; p < nprobe; ++p) lists[p] = coarse[p].second;
  // A code c decodes to vmin + (c + 0.5) · vdiff / 255, per dimension.
  const float* vmin = ivf.sq.trained.data();
  const float* vdiff = vmin + d;
  std::vector<float> scale(d), folded(d);
  for (std::size_t j = 0; j < d; ++j) scale[j] = vdiff[j] / 255.0f;

  // The k best so far: a heap whose top is the worst kept (largest distance
  // for L2, smallest similarity for the inner product).
  auto worse = [l2](const IndexHit& a, const IndexHit& b) {
    return l2 ? a.raw_distance < b.raw_distance : a.raw_distance > b.raw_distance;
  };
  std::vector<IndexHit> heap;
  heap.reserve(k + 1);
  for (const faiss::Index::idx_t list : lists) {
    if (list < 0) continue;
    const std::size_t n = ivf.invlists->list_size(static_cast<std::size_t>(list));
    if (n == 0) continue;
    faiss::InvertedLists::ScopedCodes codes(ivf.invlists, static_cast<std::size_t>(list));
    faiss::InvertedLists::ScopedIds ids(ivf.invlists, static_cast<std::size_t>(list));
    const float* centroid = centroids + static_cast<std::size_t>(list) * d;
    float base = 0.0f;
    if (l2) {
      // ‖r − x̂‖² with r the query's residual to the list's centroid.
      for (std::size_t j = 0; j < d; ++j) {
        const float r = ivf.by_residual ? query[j] - centroid[j] : query[j];
        folded[j] = r - vmin[j] - 0.5f * scale[j];
      }
    } else {
      // ⟨q, centroid⟩ + ⟨q, x̂⟩ with x̂ the decoded residual.
      for (std::size_t j = 0; j < d; ++j) {
        base += query[j] * (vmin[j] + 0.5f * scale[j]);
        folded[j] = query[j] * scale[j];
      }
      if (ivf.by_residual) base += dense.inner_product(query, centroid, d);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const faiss::Index::idx_t id = ids.get()[i];
      if (bitmap != nullptr) {
        const auto byte = static_cast<std::size_t>(id >> 3);
        if (id < 0 || byte >= bitmap->size() || !(((*bitmap)[byte] >> (id & 7)) & 1)) continue;
      }
      const std::uint8_t* code = codes.get() + i * d;
      const float distance = l2 ? kernels.sq8_squared_l2(folded.data(), scale.data(), code, d)
                                : base + kernels.sq8_inner_product(folded.data(), code, d);
      const IndexHit hit{distance, id};
      if (heap.size() < k) {
        heap.push_back(hit);
        std::push_heap(heap.begin(), heap.end(), worse);
      } else if (k > 0 && worse(hit, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), worse);
        heap.back() = hit;
        std::push_heap(heap.begin(), heap.end(), worse);
      }
    }
  }
  std::sort_heap(heap.begin(), heap.end(), worse);
  return heap;
}

}  // namespace

Result<std::vector<IndexHit>> search_index(const faiss::Index& index, std::span<const float> query,
                                           std::size_t k, std::uint32_t nprobe,
                                           const std::vector<std::int64_t>* allowed) {
  std::vector<std::uint8_t> bitmap;
  std::optional<faiss::IDSelectorBitmap> selector;
  if (allowed) {
    std::int64_t max_id = 0;
    for (std::int64_t id : *allowed) max_id = std::max(max_id, id);
    bitmap.assign(static_cast<std::size_t>(max_id / 8 + 1), 0);
    for (std::int64_t id : *allowed) {
      bitmap[static_cast<std::size_t>(id / 8)] |= static_cast<std::uint8_t>(1u << (id % 8));
    }
    selector.emplace(bitmap.size(), bitmap.data());
  }
  if (const auto* sq = dynamic_cast<const faiss::IndexIVFScalarQuantizer*>(&index);
      sq != nullptr && scans_sq8_itself(*sq)) {
    SingleOmpThread single_omp_thread;
    try {
      return search_sq8(*sq, query.data(), k, std::max<std::size_t>(1, nprobe),
                        allowed ? &bitmap : nullptr);
    } catch (const std::exception& e) {
      return make_errorf(ErrorKind::kInternal, "vector index search failed: {}", e.what());
    }
  }
  faiss::SearchParametersIVF params;
  params.nprobe = std::max<std::size_t>(1, nprobe);
  params.sel = selector ? &*selector : nullptr;
  SingleOmpThread single_omp_thread;
  std::vector<float> distances(k);
  std::vector<faiss::Index::idx_t> labels(k);
  try {
    index.search(1, query.data(), static_cast<faiss::Index::idx_t>(k), distances.data(), labels.data(),
                 &params);
  } catch (const std::exception& e) {
    return make_errorf(ErrorKind::kInternal, "vector index search failed: {}", e.what());
  }
  std::vector<IndexHit> hits;
  for (std::size_t i = 0; i < k; ++i) {
    if (labels[i] >= 0) hits.push_back(IndexHit{distances[i], labels[i]});
  }
  return hits;
}

}  // namespace zarvo::vector::store

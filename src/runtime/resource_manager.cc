#include "runtime/resource_manager.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/console.h"
#include "platform/system/linux_system_probe.h"
#include "runtime/idle_unloader.h"
#include "runtime/performance_state.h"
#include "runtime/resource_shared.h"

namespace zarvo::runtime {
namespace {

using concurrency::Clock;
using concurrency::SemaphorePermit;

constexpr std::uint64_t kCpuVramLimitMb = 4096;

std::uint32_t saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Prints the backend line and returns the video-memory limit it announces.
std::uint64_t announce_backend(const AcceleratorInfo& info, std::uint32_t memory_mb) {
  std::uint64_t limit = std::max<std::uint64_t>(info.vram_mb, kCpuVramLimitMb);
  switch (info.backend) {
    case AcceleratorBackend::kMetal:
      base::print_console_line(fmt::format(
          "[ResourceManager] Metal detected. RAM: {} MB. VRAM: {} MB. Config: 1 GPU slot, {} MB "
          "VRAM limit.",
          memory_mb, limit, limit));
      return limit;
    case AcceleratorBackend::kCuda:
      base::print_console_line(fmt::format(
          "[ResourceManager] CUDA detected. RAM: {} MB. VRAM: {} MB. Config: 1 GPU slot, {} MB "
          "VRAM limit.",
          memory_mb, limit, limit));
      return limit;
    case AcceleratorBackend::kCpu:
      break;
  }
  base::print_console_line(fmt::format(
      "[ResourceManager] CPU-only detected. RAM: {} MB. Config: 1 GPU slot, 4096 MB VRAM "
      "limit.",
      memory_mb));
  return kCpuVramLimitMb;
}

AcceleratorInfo machine_accelerator() {
  platform::system::LinuxSystemProbe probe;
  return detect_accelerator(probe);
}

double free_vram_fraction(const detail::ResourceShared& s) {
  std::uint64_t max = s.max_vram_mb.load();
  return static_cast<double>(s.available_vram_mb.load()) /
         static_cast<double>(max == 0 ? 1 : max);
}

std::chrono::seconds custom_timeout(const detail::ResourceShared& s, std::string_view family) {
  const CustomPerformanceSettings c = get_custom_performance_settings();
  if (!c.per_engine_timeouts) return std::chrono::seconds(c.base_idle_timeout_secs);
  if (c.pressure_fallback &&
      free_vram_fraction(s) < static_cast<double>(c.vram_pressure_percent) / 100.0) {
    return std::chrono::seconds(c.base_idle_timeout_secs);
  }
  if (family == "chat" || family == "vision") return std::chrono::seconds(c.llm_idle_timeout_secs);
  if (family == "transcription") return std::chrono::seconds(c.transcription_idle_timeout_secs);
  return std::chrono::seconds(c.other_idle_timeout_secs);
}

std::chrono::seconds preset_timeout(const detail::ResourceShared& s, std::string_view family,
                                    RetentionMode mode, std::chrono::seconds base) {
  const bool llm = family == "chat" || family == "vision";
  switch (mode) {
    case RetentionMode::kAdaptive:
      if (free_vram_fraction(s) < 0.2) return base;
      if (llm) return std::chrono::seconds(900);
      if (family == "transcription") return std::chrono::seconds(480);
      return std::chrono::seconds(300);
    case RetentionMode::kExtended:
      return std::chrono::seconds(llm ? 1800 : 1200);
    case RetentionMode::kFixed:
      return base;
  }
  return base;
}

void stamp_now(const detail::ResourceShared& s, detail::Stamp& stamp) {
  auto now = s.clock->now();
  std::lock_guard lock(stamp.mu);
  stamp.at = now;
}

// Lowers active_acquisitions again unless the acquisition completed.
class AcquisitionCount {
 public:
  explicit AcquisitionCount(std::atomic<std::uint64_t>& counter) : counter_(counter) {
    counter_.fetch_add(1, std::memory_order_seq_cst);
  }
  ~AcquisitionCount() {
    if (!handed_over_) detail::decrement_floor_zero(counter_);
  }
  void hand_over() { handed_over_ = true; }

 private:
  std::atomic<std::uint64_t>& counter_;
  bool handed_over_ = false;
};

Result<SemaphorePermit> take(concurrency::FairSemaphore& semaphore, std::uint32_t n,
                             const concurrency::CancelToken* cancel, const char* closed_text) {
  auto permit = cancel ? semaphore.acquire(n, *cancel) : semaphore.acquire(n);
  if (!permit && permit.error().is(ErrorKind::kUnavailable)) {
    return make_error(closed_text, ErrorKind::kInternal);
  }
  return permit;
}

}  // namespace

namespace detail {
void decrement_floor_zero(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load(std::memory_order_seq_cst);
  while (current != 0 && !counter.compare_exchange_weak(current, current - 1,
                                                         std::memory_order_seq_cst)) {
  }
}
}  // namespace detail

std::uint64_t saturating_sub_atomic(std::atomic<std::uint64_t>& counter, std::uint64_t amount,
                                    std::memory_order order) {
  std::uint64_t current = counter.load(order);
  while (true) {
    std::uint64_t next = current > amount ? current - amount : 0;
    if (counter.compare_exchange_weak(current, next, std::memory_order_seq_cst, order)) {
      return current;
    }
  }
}

ResourceManager ResourceManager::from_profile(const HardwareProfile& profile,
                                              ResourceManagerOptions options) {
  auto s = std::make_shared<detail::ResourceShared>();
  s->clock = options.clock ? options.clock : concurrency::real_clock();
  s->timeout_scaler = std::move(options.timeout_scaler);
  const auto created = s->clock->now();
  for (detail::Stamp* stamp : {&s->last_vision_use, &s->last_chat_use, &s->last_transcription_use,
                               &s->last_embeddings_use, &s->last_clap_use, &s->last_face_use}) {
    stamp->at = created;
  }

  const AcceleratorInfo info = options.accelerator ? *options.accelerator : machine_accelerator();
  std::uint32_t memory_mb = saturate_u32(profile.ram_gb * 1024);
  if (memory_mb == 0) memory_mb = std::max<std::uint32_t>(info.total_memory_mb, 16384);
  const std::uint64_t vram_limit = announce_backend(info, memory_mb);

  const std::uint64_t cpu_slots = std::max<std::uint64_t>(profile.max_parallel_jobs, 1);
  const std::uint64_t model_mem = std::max<std::uint64_t>(profile.model_mem_mb, 1024);
  const std::uint64_t vram_budget = std::min(model_mem, vram_limit);
  base::print_console_line(fmt::format(
      "[ResourceManager] profile budget: ram={}GB cpu_cores={} max_parallel_jobs={} "
      "model_mem={}MB",
      profile.ram_gb, profile.cpu_cores, profile.max_parallel_jobs, profile.model_mem_mb));

  s->max_cpu_slots = cpu_slots;
  s->max_gpu_slots = 1;
  s->max_vram_mb = vram_budget;
  s->available_vram_mb = vram_budget;
  s->cpu_semaphore = std::make_unique<concurrency::FairSemaphore>(cpu_slots);
  s->gpu_semaphore = std::make_unique<concurrency::FairSemaphore>(1);
  return ResourceManager(std::move(s));
}

std::uint64_t ResourceManager::max_cpu_slots() const { return shared_->max_cpu_slots.load(); }
std::uint64_t ResourceManager::max_gpu_slots() const { return shared_->max_gpu_slots.load(); }
std::uint64_t ResourceManager::max_vram_mb() const { return shared_->max_vram_mb.load(); }
std::uint64_t ResourceManager::available_vram_mb() const {
  return shared_->available_vram_mb.load();
}
std::uint64_t ResourceManager::active_acquisitions() const {
  return shared_->active_acquisitions.load();
}
std::uint64_t ResourceManager::chat_requests_in_flight() const {
  return shared_->chat_requests_in_flight.load();
}
const std::shared_ptr<concurrency::Clock>& ResourceManager::clock() const {
  return shared_->clock;
}

Result<ResourceToken> ResourceManager::acquire(ResourceRequirements requirements) const {
  return acquire_impl(requirements, nullptr);
}

Result<ResourceToken> ResourceManager::acquire(ResourceRequirements requirements,
                                               const concurrency::CancelToken& cancel) const {
  return acquire_impl(requirements, &cancel);
}

Result<ResourceToken> ResourceManager::acquire_impl(ResourceRequirements requirements,
                                                    const concurrency::CancelToken* cancel) const {
  AcquisitionCount counted(shared_->active_acquisitions);
  SemaphorePermit cpu;
  if (requirements.cpu_slots > 0) {
    ZARVO_ASSIGN_OR_RETURN(cpu, take(*shared_->cpu_semaphore, requirements.cpu_slots, cancel,
                                     "CPU semaphore closed"));
  }
  SemaphorePermit gpu;
  if (requirements.gpu_slots > 0) {
    ZARVO_ASSIGN_OR_RETURN(gpu, take(*shared_->gpu_semaphore, requirements.gpu_slots, cancel,
                                     "GPU semaphore closed"));
  }
  saturating_sub_atomic(shared_->available_vram_mb, requirements.vram_mb,
                        std::memory_order_seq_cst);
  counted.hand_over();
  return ResourceToken(*this, requirements, std::move(cpu), std::move(gpu));
}

void ResourceManager::register_engines(const EngineSet& engines) const {
  shared_->vision_engine.set(engines.vision);
  shared_->chat_engine.set(engines.chat);
  shared_->transcription_engine.set(engines.transcription);
  shared_->embedding_engine.set(engines.embedding);
  shared_->siglip_engine.set(engines.siglip);
  shared_->clap_engine.set(engines.clap);
  shared_->face_detector.set(engines.face);
  shared_->transnet_engine.set(engines.transnet);
}

void ResourceManager::record_vision_use() const { stamp_now(*shared_, shared_->last_vision_use); }
void ResourceManager::record_transcription_use() const {
  stamp_now(*shared_, shared_->last_transcription_use);
}
void ResourceManager::record_embeddings_use() const {
  stamp_now(*shared_, shared_->last_embeddings_use);
}
void ResourceManager::record_face_use() const { stamp_now(*shared_, shared_->last_face_use); }

std::chrono::nanoseconds ResourceManager::timeout_for_engine(std::string_view family) const {
  std::chrono::seconds base =
      get_performance_mode() != PerformanceMode::kPreset
          ? custom_timeout(*shared_, family)
          : preset_timeout(*shared_, family, retention_mode(), idle_timeout_);
  std::chrono::nanoseconds timeout = base;
  if (shared_->timeout_scaler) timeout = shared_->timeout_scaler(timeout);
  return timeout;
}

std::unique_ptr<AutoUnloadLoop> ResourceManager::start_auto_unload_loop(EngineSet engines) const {
  engines.transnet.reset();  // the shot-boundary engine only goes in the strict unload
  auto unloader = std::make_shared<IdleUnloader>(*this, std::move(engines));
  return std::make_unique<AutoUnloadLoop>(std::move(unloader), shared_->clock);
}

void ResourceManager::unload_all_strict() const {
  const auto& s = *shared_;
  // Best effort: one engine failing to unload must not keep the others
  // loaded, and each reports its own failure.
  auto unload_if_loaded = [](const std::shared_ptr<UnloadableEngine>& engine) {
    if (engine && engine->is_loaded()) (void)engine->unload();
  };
  unload_if_loaded(s.vision_engine.get());
  if (auto chat = s.chat_engine.get(); chat && chat->is_server_hot()) (void)chat->shutdown();
  unload_if_loaded(s.transcription_engine.get());
  unload_if_loaded(s.embedding_engine.get());
  unload_if_loaded(s.siglip_engine.get());
  unload_if_loaded(s.clap_engine.get());
  unload_if_loaded(s.face_detector.get());
  unload_if_loaded(s.transnet_engine.get());
}

RetentionMode ResourceManager::retention_mode() const {
  std::lock_guard lock(shared_->retention_mu);
  return shared_->retention_mode;
}

void ResourceManager::set_retention_mode(RetentionMode mode) const {
  std::lock_guard lock(shared_->retention_mu);
  shared_->retention_mode = mode;
}

std::shared_ptr<void> ResourceManager::begin_chat_request() const {
  auto shared = shared_;
  shared->chat_requests_in_flight.fetch_add(1);
  return std::shared_ptr<void>(nullptr, [shared](void*) {
    detail::decrement_floor_zero(shared->chat_requests_in_flight);
  });
}

ResourceToken::ResourceToken(ResourceManager manager, ResourceRequirements requirements,
                             concurrency::SemaphorePermit cpu, concurrency::SemaphorePermit gpu)
    : manager_(std::move(manager)),
      requirements_(requirements),
      cpu_(std::move(cpu)),
      gpu_(std::move(gpu)) {}

ResourceToken::ResourceToken(ResourceToken&& other) noexcept
    : manager_(std::move(other.manager_)),
      requirements_(other.requirements_),
      cpu_(std::move(other.cpu_)),
      gpu_(std::move(other.gpu_)) {
  other.manager_.reset();
}

ResourceToken& ResourceToken::operator=(ResourceToken&& other) noexcept {
  if (this != &other) {
    release();
    manager_ = std::move(other.manager_);
    other.manager_.reset();
    requirements_ = other.requirements_;
    cpu_ = std::move(other.cpu_);
    gpu_ = std::move(other.gpu_);
  }
  return *this;
}

void ResourceToken::release() {
  if (!manager_) return;
  auto& s = *manager_->shared_;
  const std::uint64_t max = s.max_vram_mb.load();
  std::uint64_t current = s.available_vram_mb.load();
  while (true) {
    std::uint64_t sum = current > UINT64_MAX - requirements_.vram_mb
                            ? UINT64_MAX
                            : current + requirements_.vram_mb;
    if (s.available_vram_mb.compare_exchange_weak(current, std::min(sum, max))) break;
  }
  detail::decrement_floor_zero(s.active_acquisitions);
  cpu_.release();
  gpu_.release();
  manager_.reset();
}

}  // namespace zarvo::runtime

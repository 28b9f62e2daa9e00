// The one ResourceManager of a process: CPU slots, GPU slots and a video-memory
// budget handed out as ResourceTokens, plus the engine registry that idle
// unloading and the strict unload work from. Copies share every cell.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "concurrency/clock.h"
#include "concurrency/fair_semaphore.h"
#include "runtime/accelerator.h"
#include "runtime/engine_handles.h"
#include "runtime/hardware_profile.h"

namespace zarvo::runtime {

// What one unit of work asks for; a zero asks for nothing of that kind.
struct ResourceRequirements {
  std::uint32_t gpu_slots = 0;
  std::uint32_t cpu_slots = 0;
  std::uint32_t vram_mb = 0;
};

// The idle time-out policy of preset mode.
enum class RetentionMode : std::uint8_t { kAdaptive, kExtended, kFixed };

// Turns a base idle time-out into the effective one; the battery and thermal
// scaling of the background QoS state plugs in here.
using TimeoutScaler = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)>;

struct ResourceManagerOptions {
  std::shared_ptr<concurrency::Clock> clock = concurrency::real_clock();
  // The accelerator picture; detected from this machine when unset.
  std::optional<AcceleratorInfo> accelerator;
  // Identity when unset.
  TimeoutScaler timeout_scaler;
};

// Atomically lowers `counter` by `amount`, stopping at 0; returns the value
// it replaced. `order` is the order of the load and must be a load order.
std::uint64_t saturating_sub_atomic(std::atomic<std::uint64_t>& counter, std::uint64_t amount,
                                    std::memory_order order);

namespace detail {
struct ResourceShared;
}

class ResourceToken;
class AutoUnloadLoop;

class ResourceManager {
 public:
  // Builds the budgets and prints the "[ResourceManager]" budget lines.
  static ResourceManager from_profile(const HardwareProfile& profile,
                                      ResourceManagerOptions options = {});

  std::uint64_t max_cpu_slots() const;
  std::uint64_t max_gpu_slots() const;
  std::uint64_t max_vram_mb() const;
  std::uint64_t available_vram_mb() const;
  std::uint64_t active_acquisitions() const;
  std::uint64_t chat_requests_in_flight() const;

  // Waits (in arrival order) for the CPU permits, then the GPU permits, then
  // reserves video memory without waiting. Requests must be clamped to the
  // maximums first or they wait for ever. Errors only on a broken invariant:
  // "CPU semaphore closed" / "GPU semaphore closed".
  Result<ResourceToken> acquire(ResourceRequirements requirements) const;
  // As above; ends with ErrorKind::kCancelled when `cancel` fires first,
  // giving back whatever was already taken.
  Result<ResourceToken> acquire(ResourceRequirements requirements,
                                const concurrency::CancelToken& cancel) const;

  // --- Engine registry and idle unloading ---

  // Keeps a non-owning reference to each engine, replacing earlier ones.
  void register_engines(const EngineSet& engines) const;

  void record_vision_use() const;
  void record_transcription_use() const;
  void record_embeddings_use() const;
  void record_face_use() const;

  // The idle time-out of a family ("vision", "chat", "transcription",
  // "embedding", "clap", "face"; other names share the last group).
  std::chrono::nanoseconds timeout_for_engine(std::string_view family) const;

  // Starts the once-a-minute idle unloader over strong references to the
  // engines (the shot-boundary engine is never idle-unloaded). The loop runs
  // until the returned handle is destroyed.
  std::unique_ptr<AutoUnloadLoop> start_auto_unload_loop(EngineSet engines) const;

  // Unloads every registered engine that still exists, in a fixed order,
  // ignoring errors, tokens and in-flight chat requests.
  void unload_all_strict() const;

  RetentionMode retention_mode() const;
  void set_retention_mode(RetentionMode mode) const;

  // Counts a chat request in flight while the returned guard lives; the idle
  // unloader leaves the chat server running meanwhile.
  std::shared_ptr<void> begin_chat_request() const;

  std::chrono::seconds idle_timeout() const { return idle_timeout_; }
  const std::shared_ptr<concurrency::Clock>& clock() const;

 private:
  friend class ResourceToken;
  friend class IdleUnloader;
  explicit ResourceManager(std::shared_ptr<detail::ResourceShared> shared)
      : shared_(std::move(shared)) {}
  Result<ResourceToken> acquire_impl(ResourceRequirements requirements,
                                     const concurrency::CancelToken* cancel) const;

  std::shared_ptr<detail::ResourceShared> shared_;
  std::chrono::seconds idle_timeout_{300};
};

// A reservation held by one running unit of work; gives everything back,
// exactly once, when destroyed. Move-only.
class ResourceToken {
 public:
  ResourceToken(ResourceToken&& other) noexcept;
  ResourceToken& operator=(ResourceToken&& other) noexcept;
  ResourceToken(const ResourceToken&) = delete;
  ResourceToken& operator=(const ResourceToken&) = delete;
  ~ResourceToken() { release(); }

  const ResourceRequirements& requirements() const { return requirements_; }

 private:
  friend class ResourceManager;
  ResourceToken(ResourceManager manager, ResourceRequirements requirements,
                concurrency::SemaphorePermit cpu, concurrency::SemaphorePermit gpu);
  void release();

  std::optional<ResourceManager> manager_;
  ResourceRequirements requirements_;
  concurrency::SemaphorePermit cpu_;
  concurrency::SemaphorePermit gpu_;
};

}  // namespace zarvo::runtime

// The cells every copy of a ResourceManager shares. Internal to the runtime
// module: other modules go through ResourceManager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "concurrency/clock.h"
#include "concurrency/fair_semaphore.h"
#include "runtime/engine_handles.h"
#include "runtime/resource_manager.h"

namespace zarvo::runtime::detail {

// A last-use instant behind its own lock.
struct Stamp {
  mutable std::mutex mu;
  concurrency::Clock::TimePoint at;
};

// A non-owning engine reference behind its own lock.
template <typename E>
struct Slot {
  mutable std::mutex mu;
  std::weak_ptr<E> engine;

  std::shared_ptr<E> get() const {
    std::lock_guard lock(mu);
    return engine.lock();
  }
  void set(const std::shared_ptr<E>& e) {
    std::lock_guard lock(mu);
    engine = e;
  }
};

struct ResourceShared {
  std::shared_ptr<concurrency::Clock> clock;
  TimeoutScaler timeout_scaler;

  Stamp last_vision_use, last_chat_use, last_transcription_use, last_embeddings_use,
      last_clap_use, last_face_use;

  Slot<UnloadableEngine> vision_engine;
  Slot<ChatServerEngine> chat_engine;
  Slot<UnloadableEngine> transcription_engine, embedding_engine, siglip_engine, clap_engine,
      face_detector, transnet_engine;

  std::atomic<std::uint64_t> chat_requests_in_flight{0};
  std::atomic<std::uint64_t> active_acquisitions{0};
  std::atomic<std::uint64_t> max_cpu_slots{1};
  std::atomic<std::uint64_t> max_gpu_slots{1};
  std::atomic<std::uint64_t> max_vram_mb{0};
  std::atomic<std::uint64_t> available_vram_mb{0};

  std::unique_ptr<concurrency::FairSemaphore> cpu_semaphore;
  std::unique_ptr<concurrency::FairSemaphore> gpu_semaphore;

  mutable std::mutex retention_mu;
  RetentionMode retention_mode = RetentionMode::kAdaptive;
};

// Lowers `counter` by 1 but not below 0.
void decrement_floor_zero(std::atomic<std::uint64_t>& counter);

}  // namespace zarvo::runtime::detail

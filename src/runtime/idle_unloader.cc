#include "runtime/idle_unloader.h"

#include "runtime/resource_shared.h"

namespace zarvo::runtime {
namespace {

using concurrency::Clock;

Clock::Duration idle_for(const detail::Stamp& stamp, Clock::TimePoint tick) {
  return tick > stamp.at ? tick - stamp.at : Clock::Duration::zero();
}

}  // namespace

void IdleUnloader::tick() const {
  const detail::ResourceShared& s = *manager_.shared_;
  const Clock::TimePoint tick = s.clock->now();
  if (s.active_acquisitions.load() != 0) return;

  // Reads the stamp under its lock; for the synchronous families the lock is
  // kept across the unload so a use recorded meanwhile waits for it.
  // Unload failures are dropped throughout: the engine stays loaded and is
  // tried again on the next tick, and its own error path has reported it.
  auto idle_unload_locked = [&](const detail::Stamp& stamp, std::string_view family,
                                const std::shared_ptr<UnloadableEngine>& engine) {
    auto timeout = manager_.timeout_for_engine(family);
    std::lock_guard lock(stamp.mu);
    if (idle_for(stamp, tick) > timeout && engine && engine->is_loaded()) (void)engine->unload();
  };
  auto is_idle = [&](const detail::Stamp& stamp, std::string_view family) {
    auto timeout = manager_.timeout_for_engine(family);
    std::lock_guard lock(stamp.mu);
    return idle_for(stamp, tick) > timeout;
  };

  idle_unload_locked(s.last_vision_use, "vision", engines_.vision);

  if (is_idle(s.last_chat_use, "chat") && engines_.chat && engines_.chat->is_server_hot() &&
      s.chat_requests_in_flight.load() == 0) {
    (void)engines_.chat->shutdown();
  }

  if (is_idle(s.last_transcription_use, "transcription") && engines_.transcription &&
      engines_.transcription->is_loaded()) {
    (void)engines_.transcription->unload();
  }

  if (is_idle(s.last_embeddings_use, "embedding")) {
    if (engines_.embedding && engines_.embedding->is_loaded()) (void)engines_.embedding->unload();
    if (engines_.siglip && engines_.siglip->is_loaded()) (void)engines_.siglip->unload();
  }

  idle_unload_locked(s.last_clap_use, "clap", engines_.clap);
  idle_unload_locked(s.last_face_use, "face", engines_.face);
}

AutoUnloadLoop::AutoUnloadLoop(std::shared_ptr<IdleUnloader> unloader,
                               std::shared_ptr<concurrency::Clock> clock)
    : unloader_(std::move(unloader)),
      task_("idle-unload", kIdleUnloadPeriod, [u = unloader_] { u->tick(); }, std::move(clock)) {}

}  // namespace zarvo::runtime

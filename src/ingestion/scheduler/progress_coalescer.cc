/*
 * Thins out progress payloads on their way to the interface. emit derives a stream key, then
 * either sends the payload merged with whatever was waiting or keeps it as the stream's single
 * pending payload; flush_ready, run periodically, and flush_all deliver what emit left waiting.
 * Pending payloads and emission times share one map under mu_; payloads are taken out under that
 * lock but sent after its release. A payload without a key bypasses the map and goes out directly.
 */
#include "ingestion/scheduler/progress_coalescer.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "base/ascii.h"
#include "base/unicode.h"

namespace zarvo::ingestion::scheduler {
namespace {

// The trimmed text of a string field, when it is one and not blank.
std::optional<std::string> non_blank_text(const Payload& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  std::string_view text = base::trim(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// A text such as "40" is not converted; it counts as no number.
std::optional<double> numeric_progress(const Payload& object) {
  auto it = object.find("progress");
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

std::size_t ProgressKeyHash::operator()(const ProgressKey& key) const {
  // The fields are mixed in one after another with shifts, so the result depends on their order
  // and swapping video id and phase normally gives another hash.
  std::hash<std::string> h;
  std::size_t seed = h(key.event);
  seed ^= h(key.video_id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(key.phase) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

std::optional<ProgressKey> progress_key(std::string_view event, const Payload& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto video_id = non_blank_text(payload, "videoId");
  auto phase = non_blank_text(payload, "phase");
  if (!video_id || !phase) return std::nullopt;
  return ProgressKey{std::string(event), std::move(*video_id), std::move(*phase)};
}

bool is_immediate_payload(const Payload& payload) {
  if (!payload.is_object()) return false;
  if (non_blank_text(payload, "log")) return true;
  auto it = payload.find("phase");
  if (it == payload.end() || !it->is_string()) return false;
  // ASCII case only, untrimmed: "completed " is an ordinary phase.
  const std::string phase = base::to_ascii_lower(it->get_ref<const std::string&>());
  return phase == "completed" || phase == "canceled" || phase == "failed";
}

// With nothing earlier, next passes through untouched, so an integer progress stays an integer
// until a merge takes place.
Payload merge_payloads(std::optional<Payload> earlier, Payload next) {
  if (!earlier || !earlier->is_object() || !next.is_object()) return next;
  const auto earlier_progress = numeric_progress(*earlier);
  const auto next_progress = numeric_progress(next);
  // Both progress numbers are read before this point because the move and the loop destroy the
  // earlier one. With 40 waiting and 35 arriving, the loop writes 35 and the block after it puts
  // back 40.0; a newer progress that is not a number gives way to the earlier number too.
  Payload merged = std::move(*earlier);
  for (auto& [key, value] : next.items()) merged[key] = std::move(value);
  if (earlier_progress || next_progress) {
    const double progress = earlier_progress && next_progress
                                ? std::max(*earlier_progress, *next_progress)
                                : earlier_progress.value_or(next_progress.value_or(0));
    // Always a float, so 40 is sent as 40.0 whichever side it came from.
    merged["progress"] = std::isfinite(progress) ? Payload(progress) : Payload(nullptr);
  }
  return merged;
}

ProgressCoalescer::ProgressCoalescer(std::optional<platform::shell::AppHandle> app,
                                     std::shared_ptr<concurrency::Clock> clock)
    : app_(std::move(app)), clock_(clock ? std::move(clock) : concurrency::real_clock()) {}

// The task is stopped first because its callback uses this object; flush_all then sends what no
// later tick would pick up.
ProgressCoalescer::~ProgressCoalescer() {
  stop_flush_task();
  flush_all();
}

// Dereferences app_ unchecked, so callers must have returned early when there is no handle.
void ProgressCoalescer::send(std::string_view event, const Payload& payload) const {
  // Delivery to the interface is best effort: a failed send must not fail
  // the ingestion work that reported it.
  (void)app_->emit(event, payload);
}

void ProgressCoalescer::emit(std::string_view event, Payload payload) {
  if (!app_) return;
  const auto now = clock_->now();
  auto key = progress_key(event, payload);
  if (!key) {
    send(event, payload);
    return;
  }
  const bool immediate = is_immediate_payload(payload);
  std::optional<Payload> out;
  {
    std::lock_guard lock(mu_);
    // A new stream counts as just emitted, so its first ordinary payload waits. Without a flush in
    // between, reports at 0, 200 and 500 ms give one message at 500 ms, merged from all three.
    auto [it, created] = pending_.try_emplace(std::move(*key), Entry{std::nullopt, now});
    Entry& entry = it->second;
    if (immediate || now - entry.last_emitted_at >= kInterval) {
      // Emptying the slot folds the waiting payload into this one, so a later flush cannot send it
      // a second time.
      std::optional<Payload> taken = std::exchange(entry.pending, std::nullopt);
      out = merge_payloads(std::move(taken), std::move(payload));
      entry.last_emitted_at = now;
    } else {
      entry.pending = merge_payloads(std::move(entry.pending), std::move(payload));
    }
  }
  if (out) send(event, *out);
}

void ProgressCoalescer::flush_ready() {
  if (!app_) return;
  const auto now = clock_->now();
  std::vector<std::pair<std::string, Payload>> due;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, entry] : pending_) {
      if (!entry.pending || now - entry.last_emitted_at < kInterval) continue;
      due.emplace_back(key.event, std::move(*entry.pending));
      entry.pending.reset();
      // Restarts the interval, so the next ordinary payload of this stream waits again. The entry
      // itself stays, since this time decides when the stream may send.
      entry.last_emitted_at = now;
    }
  }
  for (const auto& [event, payload] : due) send(event, payload);
}

void ProgressCoalescer::flush_all() {
  if (!app_) return;
  std::vector<std::pair<std::string, Payload>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, entry] : pending_) {
      if (!entry.pending) continue;
      all.emplace_back(key.event, std::move(*entry.pending));
      entry.pending.reset();
    }
  }
  for (const auto& [event, payload] : all) send(event, payload);
}

void ProgressCoalescer::start_flush_task() {
  bool expected = false;
  // Only one caller wins the exchange, so concurrent starts create a single task. It is given the
  // clock emit reads, so ticks and intervals follow the same time.
  if (!flush_started_.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(task_mu_);
  flush_task_ = std::make_unique<concurrency::PeriodicTask>(
      "progress-flush", kInterval, [this] { flush_ready(); }, clock_);
}

void ProgressCoalescer::stop_flush_task() {
  std::unique_ptr<concurrency::PeriodicTask> task;
  {
    std::lock_guard lock(task_mu_);
    // Moving the pointer out leaves flush_task_ null, so a second stop finds nothing to do.
    task = std::move(flush_task_);
  }
  // Stopped outside the lock: a run in progress may be waited for.
  if (task) task->stop();
}

}  // namespace zarvo::ingestion::scheduler

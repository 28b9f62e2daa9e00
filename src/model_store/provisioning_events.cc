/*
 * Builds the JSON payloads for the user interface and passes them to send, which logs a failed
 * delivery and carries on. HfHubProgressEmitter sits on top: init, update and finish change or
 * read the shared counters under the lock, then emit after releasing it, so a slow delivery does
 * not hold up other writers. Events from parallel writers may therefore arrive out of order.
 */
#include "model_store/provisioning_events.h"

#include <limits>

#include "base/log.h"

namespace zarvo::model_store {
namespace {

constexpr std::string_view kLogTarget = "zarvo::model_store::events";

void send(const std::optional<platform::shell::AppHandle>& app, std::string_view event,
          const nlohmann::ordered_json& payload) {
  if (!app) return;
  if (auto sent = app->emit(event, payload); !sent) {
    ZARVO_DEBUG(kLogTarget, "event {} not delivered: {}", event, sent.error().message());
  }
}

}  // namespace

void emit_provisioning_status(const std::optional<platform::shell::AppHandle>& app,
                              std::string_view file_name, std::string_view status,
                              std::optional<std::string_view> error,
                              std::optional<std::uint32_t> attempt,
                              std::optional<std::uint64_t> next_retry_delay_sec) {
  if (!app) return;
  nlohmann::ordered_json payload;
  payload["status"] = status;
  payload["filename"] = file_name;
  // Unset optional values leave their keys out of the payload altogether.
  if (error) payload["error"] = *error;
  if (attempt) payload["attempt"] = *attempt;
  if (next_retry_delay_sec) payload["nextRetryDelaySec"] = *next_retry_delay_sec;
  send(app, kProvisioningStatusEvent, payload);
}

void emit_download_progress(const std::optional<platform::shell::AppHandle>& app,
                            std::string_view file_name, std::uint64_t downloaded,
                            std::uint64_t total) {
  if (!app) return;
  nlohmann::ordered_json payload;
  payload["filename"] = file_name;
  payload["downloaded"] = downloaded;
  payload["total"] = total;
  send(app, kDownloadProgressEvent, payload);
}

void emit_model_loading_progress(const std::optional<platform::shell::AppHandle>& app,
                                 std::string_view file_name, std::string_view status,
                                 std::optional<double> percentage) {
  if (!app) return;
  nlohmann::ordered_json payload;
  payload["model"] = file_name;
  payload["status"] = status;
  // Unlike the optional keys of the status event, this one is always present, as null when the
  // percentage is unknown.
  payload["percentage"] = percentage ? nlohmann::ordered_json(*percentage) : nullptr;
  send(app, kModelLoadingProgressEvent, payload);
}

HfHubProgressEmitter::HfHubProgressEmitter(std::optional<platform::shell::AppHandle> app,
                                           std::string file_name,
                                           std::shared_ptr<const concurrency::Clock> clock)
    : app_(std::move(app)),
      file_name_(std::move(file_name)),
      clock_(std::move(clock)),
      state_(std::make_shared<State>()) {
  // Read through the member, as the clock parameter has already been moved from.
  state_->last_progress = clock_->now();
}

void HfHubProgressEmitter::init(std::uint64_t total) {
  {
    std::lock_guard lock(state_->mu);
    state_->total = total;
    state_->downloaded = 0;
    state_->last_event = 0;
    state_->last_progress = clock_->now();
  }
  emit(0, total);
}

void HfHubProgressEmitter::update(std::uint64_t bytes) {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  {
    std::lock_guard lock(state_->mu);
    // The addition stops at the largest 64-bit value instead of wrapping round to a small count.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - state_->downloaded;
    state_->downloaded += bytes < room ? bytes : room;
    // Set before the throttle can return, so bytes that cause no event still count as progress.
    state_->last_progress = clock_->now();
    downloaded = state_->downloaded;
    // An unknown total is replaced by the count so far, which makes downloaded equal total and
    // lets every update through the throttle.
    total = state_->total != 0 ? state_->total : downloaded;
    const std::uint64_t since =
        downloaded > state_->last_event ? downloaded - state_->last_event : 0;
    // With a total of 200000 and chunks of 20000, the updates at 20000 and 40000 are held back,
    // 60000 is sent, and the next ones sent are 120000, 180000 and the final 200000.
    if (total != 0 && downloaded < total && since < kProgressEventStepBytes) return;
    state_->last_event = downloaded;
  }
  emit(downloaded, total);
}

void HfHubProgressEmitter::finish() {
  std::uint64_t total = 0;
  {
    std::lock_guard lock(state_->mu);
    // Reports completion even if fewer bytes were counted than announced; with no known total, the
    // count stands in for it.
    total = state_->total != 0 ? state_->total : state_->downloaded;
  }
  emit(total, total);
}

concurrency::Clock::TimePoint HfHubProgressEmitter::last_progress() const {
  std::lock_guard lock(state_->mu);
  return state_->last_progress;
}

void HfHubProgressEmitter::emit(std::uint64_t downloaded, std::uint64_t total) const {
  emit_download_progress(app_, file_name_, downloaded, total);
}

}  // namespace zarvo::model_store

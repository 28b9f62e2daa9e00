/*
 * Stores emitted events and notifications in memory under one mutex and hands out copies, so
 * callers can inspect them without holding the lock. An emit that is recorded also wakes the
 * threads blocked in wait_for, which recount the matching events.
 */
#include "platform/shell/recording_event_sink.h"

namespace zarvo::platform::shell {

Status RecordingEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(*failure_);
    events_.push_back(RecordedEvent{std::string(name), payload});
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once. A rejected
  // emit returns earlier and wakes nobody.
  changed_.notify_all();
  return ok();
}

void RecordingEventSink::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mu_);
  notifications_.push_back(RecordedNotification{std::string(title), std::string(body)});
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// The caller must already hold mu_. The mutex is not recursive, so locking here would deadlock
// events_named and wait_for.
std::vector<RecordedEvent> RecordingEventSink::named_locked(std::string_view name) const {
  std::vector<RecordedEvent> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<RecordedEvent> RecordingEventSink::events_named(std::string_view name) const {
  std::lock_guard lock(mu_);
  return named_locked(name);
}

std::vector<RecordedNotification> RecordingEventSink::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

// A failure set by set_failure stays in force.
void RecordingEventSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  notifications_.clear();
}

void RecordingEventSink::set_failure(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

std::optional<std::vector<RecordedEvent>> RecordingEventSink::wait_for(
    std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::vector<RecordedEvent> found;
  // The predicate runs with the lock held, before the first wait and after each wake-up, so events
  // recorded earlier count and a count of 0 returns at once.
  bool ok = changed_.wait_for(lock, timeout, [&] {
    found = named_locked(name);
    return found.size() >= count;
  });
  if (!ok) return std::nullopt;
  return found;
}

}  // namespace zarvo::platform::shell

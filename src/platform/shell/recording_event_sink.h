// An EventSink for tests: keeps every event and notification, can be made
// to fail, and lets a test wait until an event has arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/event_sink.h"

namespace zarvo::platform::shell {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

struct RecordedNotification {
  std::string title;
  std::string body;
};

class RecordingEventSink final : public EventSink {
 public:
  Status emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  void notify(std::string_view title, std::string_view body) override;

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  std::vector<RecordedNotification> notifications() const;
  void clear();

  // Every later emit fails with `error` (and is not recorded) until cleared
  // with std::nullopt.
  void set_failure(std::optional<Error> error);

  // Waits until at least `count` events named `name` have been recorded;
  // returns them, or none when `timeout` passed first.
  std::optional<std::vector<RecordedEvent>> wait_for(std::string_view name, std::size_t count,
                                                     std::chrono::milliseconds timeout) const;

 private:
  std::vector<RecordedEvent> named_locked(std::string_view name) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::vector<RecordedNotification> notifications_;
  std::optional<Error> failure_;
};

}  // namespace zarvo::platform::shell

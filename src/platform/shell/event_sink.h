// Where events for the user interface (name + JSON payload) and desktop
// notifications go. Programs write NDJSON; tests record.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zarvo::platform::shell {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event; the payload's key order is kept as given (a sorted
  // nlohmann::json converts with its keys in name order). Must be thread-safe.
  virtual Status emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
  // A desktop notification; the default writes it to the log.
  virtual void notify(std::string_view title, std::string_view body);
};

// Drops every event; notifications are still logged.
class NullEventSink final : public EventSink {
 public:
  Status emit(std::string_view, const nlohmann::ordered_json&) override { return ok(); }
};

}  // namespace zarvo::platform::shell

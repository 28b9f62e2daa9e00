// An EventSink for programs: one line {"event":name,"payload":...} per event,
// appended to a file or written to standard error.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/process/unique_fd.h"
#include "platform/shell/event_sink.h"

namespace zarvo::platform::shell {

class NdjsonFileEventSink final : public EventSink {
 public:
  // Opens `path` for appending (created 0666 before the umask).
  static Result<std::shared_ptr<NdjsonFileEventSink>> open(const std::filesystem::path& path);
  static std::shared_ptr<NdjsonFileEventSink> to_stderr();

  Status emit(std::string_view name, const nlohmann::ordered_json& payload) override;

 private:
  NdjsonFileEventSink(process::UniqueFd owned, int fd) : owned_(std::move(owned)), fd_(fd) {}

  std::mutex mu_;
  process::UniqueFd owned_;
  int fd_;
};

}  // namespace zarvo::platform::shell

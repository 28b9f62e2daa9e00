// What a service tells the user about work it did on their behalf (a file
// skipped, a slowdown to save battery), and the error-text classifiers that
// decide such outcomes the same way wherever the error came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarvo::records {

enum class UserNoticeKind : std::uint8_t { kInfo, kWarning, kError };

std::string_view text_of(UserNoticeKind kind);  // "info", "warning", "error"

// Title and message are translation keys, not display text.
struct UserNotice {
  UserNoticeKind kind = UserNoticeKind::kInfo;
  std::string title;
  std::string message;
  std::optional<std::uint32_t> count;
  friend bool operator==(const UserNotice&, const UserNotice&) = default;
};

// {"kind", "title", "message"[, "count"]}: an absent count is left out, never null.
nlohmann::ordered_json to_json_value(const UserNotice& notice);

inline constexpr std::string_view kUserNoticeEvent = "user-notice";

// True when the text says the media itself cannot be read (probe time-outs,
// invalid data, missing file, I/O errors...), so its video can be settled
// without analysis. Only ASCII letters are folded.
bool is_skippable_media_error(std::string_view message);

// True when the text is that of a run the user (or a forced rerun) cancelled:
// it contains "canceled by user" or "job was canceled", ASCII case folded.
bool is_cancellation_error(std::string_view message);

}  // namespace zarvo::records

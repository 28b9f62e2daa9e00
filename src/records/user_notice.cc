/*
 * Turns notices into JSON and sorts error texts by searching for fixed phrases in a lower-cased
 * copy. The two classifiers are independent, so one text can satisfy both.
 */
#include "records/user_notice.h"

#include <array>

#include "base/ascii.h"

namespace zarvo::records {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::string_view text_of(UserNoticeKind kind) {
  switch (kind) {
    case UserNoticeKind::kInfo:
      return "info";
    case UserNoticeKind::kWarning:
      return "warning";
    case UserNoticeKind::kError:
      return "error";
  }
  // Reached only when the value matches no enumerator, for example after a cast from an integer.
  return "info";
}

nlohmann::ordered_json to_json_value(const UserNotice& notice) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = std::string(text_of(notice.kind));
  out["title"] = notice.title;
  out["message"] = notice.message;
  // Tests presence, not value, so a count of 0 is still written.
  if (notice.count) out["count"] = *notice.count;
  return out;
}

bool is_skippable_media_error(std::string_view message) {
  const std::string lower = base::to_ascii_lower(message);
  // A time-out alone is not enough: "worker timeout after 30s while transcribing" falls through to
  // the phrase list and yields false, while "worker timeout after 30s while probing" returns true
  // here.
  if (contains(lower, "worker timeout after") &&
      (contains(lower, "probing media") || contains(lower, "opening media path") ||
       contains(lower, "while probing"))) {
    return true;
  }
  // Entries must be lower case, since they are compared with lowered text.
  static constexpr std::array<std::string_view, 11> kPhrases = {
      "invalid data found when processing input",
      "could not find codec parameters",
      "unsupported",
      "moov atom not found",
      "error while decoding",
      "end of file",
      "no such file or directory",
      "permission denied",
      "stale file handle",
      "input/output error",
      "i/o error",
  };
  for (std::string_view phrase : kPhrases) {
    if (contains(lower, phrase)) return true;
  }
  return false;
}

bool is_cancellation_error(std::string_view message) {
  const std::string lower = base::to_ascii_lower(message);
  return contains(lower, "canceled by user") || contains(lower, "job was canceled");
}

}  // namespace zarvo::records

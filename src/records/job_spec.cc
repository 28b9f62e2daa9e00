/*
 * Translates the queue's enumerations to and from text and reads and writes job specs. Most
 * enumerations use constant name tables in which an entry's position is the enumerator's value, so
 * one table can serve both directions. A job spec goes through a single field list shared by its
 * reader and serialize(). Its options stay an uninterpreted string here; queue statistics are only
 * written.
 */
#include "records/job_spec.h"

#include <array>

#include "base/json/dump.h"
#include "base/json/object_writer.h"
#include "base/json/reader.h"

namespace zarvo::records {
namespace {

// The order of each table must follow its enum's declaration in the header. For example
// "source_policy" sits at index 2 and kSourcePolicy has the value 2; moving one without the other
// pairs texts with the wrong enumerators.
constexpr std::array<std::string_view, 2> kResetPolicies = {"fresh", "resume"};
constexpr std::array<std::string_view, 3> kSubmissionModes = {"enqueue", "after_current",
                                                              "restart_now"};
constexpr std::array<std::string_view, 6> kRequestSources = {
    "manual", "source_resync", "source_policy", "source_recovery", "maintenance", "resume"};
constexpr std::array<std::string_view, 7> kStates = {"queued",    "leased", "running", "paused",
                                                     "succeeded", "failed", "canceled"};
// Same order as kStates, but for debug_name() only; parse_queue_job_state() does not accept these
// capitalised forms.
constexpr std::array<std::string_view, 7> kStateNames = {"Queued",    "Leased", "Running", "Paused",
                                                         "Succeeded", "Failed", "Canceled"};

// The reader gets the number of names and a callback that looks one up, and reports the position
// of the match. "after_current" gives index 1, which casts to kAfterCurrent. The output is
// assigned only on success, so a refused text leaves it as it was.
template <typename E, std::size_t N>
json::ReadStatus read_enum(json::ValueReader& v, E& out, const std::array<std::string_view, N>& names) {
  std::size_t index = 0;
  auto s = v.read_variant_index(N, [&](std::size_t i) { return names[i]; }, index);
  if (s) out = static_cast<E>(index);
  return s;
}

// The index is not range-checked, so the value must be a declared enumerator with an entry in the
// table passed in. The returned view refers to a string literal and stays valid for the whole run.
template <typename E, std::size_t N>
std::string_view at(const std::array<std::string_view, N>& names, E value) {
  return names[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view json_text(IngestionResetPolicy policy) { return at(kResetPolicies, policy); }
std::string_view json_text(IngestionSubmissionMode mode) { return at(kSubmissionModes, mode); }
std::string_view json_text(IngestionRequestSource source) { return at(kRequestSources, source); }
std::string_view debug_name(IngestionResetPolicy policy) {
  return policy == IngestionResetPolicy::kFresh ? "Fresh" : "Resume";
}

json::ReadStatus read_json(json::ValueReader& v, IngestionResetPolicy& out) {
  return read_enum(v, out, kResetPolicies);
}
json::ReadStatus read_json(json::ValueReader& v, IngestionSubmissionMode& out) {
  return read_enum(v, out, kSubmissionModes);
}
json::ReadStatus read_json(json::ValueReader& v, IngestionRequestSource& out) {
  return read_enum(v, out, kRequestSources);
}

namespace {

// The one field list of a job spec, for its reader and its writer.
constexpr auto kSpecFields = [](auto& f, auto& s) {
  // The order of these calls sets the key order of the serialized text, so moving one changes the
  // canonical form of an otherwise equal spec.
  f.field("filePath", s.file_path);
  // The member is a string, so the options appear as a quoted JSON string with their inner quotes
  // escaped, not as a nested object.
  f.field("optionsJson", s.options_json);
  f.field("resetPolicy", s.reset_policy);
  f.field("submissionMode", s.submission_mode);
  f.field("requestSource", s.request_source);
  f.field("requestedAtMs", s.requested_at_ms);
};

}  // namespace

json::ReadStatus read_json(json::ValueReader& v, IngestionJobSpec& out) {
  return v.read_record("IngestionJobSpec", out, kSpecFields);
}

Result<IngestionJobSpec> parse_job_spec(std::string_view text) {
  return json::from_str<IngestionJobSpec>(text);
}

std::string IngestionJobSpec::serialize() const {
  return json::dump(json::write_record(*this, kSpecFields));
}

std::string_view text_of(QueueJobState state) { return at(kStates, state); }
std::string_view debug_name(QueueJobState state) { return at(kStateNames, state); }

// Compares exactly and case-sensitively: "paused" matches at index 3 and gives kPaused, while
// "Paused" or an empty text gives nullopt.
std::optional<QueueJobState> parse_queue_job_state(std::string_view text) {
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    if (kStates[i] == text) return static_cast<QueueJobState>(i);
  }
  return std::nullopt;
}

std::string_view debug_name(QueueSubmitOutcome outcome) {
  // Follows the declaration order of QueueSubmitOutcome, as at() indexes it by value.
  static constexpr std::array<std::string_view, 4> kNames = {"Inserted", "UpdatedQueued",
                                                             "UpdatedDeferred", "AlreadyActive"};
  return at(kNames, outcome);
}

std::string_view debug_name(QueueFailureDisposition disposition) {
  return disposition == QueueFailureDisposition::kRetryable ? "Retryable" : "Terminal";
}

std::string_view event_text(QueueFailureDisposition disposition) {
  return disposition == QueueFailureDisposition::kRetryable ? "retryable" : "terminal";
}

std::string_view debug_name(QueueFailureResolution resolution) {
  static constexpr std::array<std::string_view, 3> kNames = {"Retrying", "Failed", "Canceled"};
  return at(kNames, resolution);
}

nlohmann::ordered_json to_json_value(const QueueStats& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["queued"] = s.queued;
  out["paused"] = s.paused;
  out["leased"] = s.leased;
  out["running"] = s.running;
  out["retrying"] = s.retrying;
  out["failedRecent"] = s.failed_recent;
  // A default-constructed JSON value is null. The test is on the optional and not on the number,
  // so an age of 0 is written as 0. Both branches are spelled as JSON values because the
  // conditional operator needs a common type.
  out["oldestQueuedAgeSeconds"] =
      s.oldest_queued_age_seconds ? nlohmann::ordered_json(*s.oldest_queued_age_seconds)
                                  : nlohmann::ordered_json();
  return out;
}

}  // namespace zarvo::records

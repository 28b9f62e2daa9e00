/*
 * Converts the scan's records to JSON and back, and ranks events. Results, cache records and cache
 * key inputs are written straight into a string by ObjectWriter, while progress payloads become an
 * ordered_json value for the event channel. The read_json overloads take back the response and
 * cache record, using the member names the writers use. Both directions share the enum text
 * tables, so a name changed on one side only breaks the round trip.
 */
#include "static_scan/records.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/json/dump.h"
#include "base/json/float_format.h"
#include "base/json/reader.h"

namespace zarvo::static_scan {
namespace {

// In this table and those below, a text's position is its enumerator's number: to_text indexes
// with it and read_enum casts the position back. Reordering a table or its enum without the other
// changes the meaning of stored text.
constexpr std::array<std::string_view, 2> kModeTexts = {"uniform", "keyframes"};
constexpr std::array<std::string_view, 3> kExecutionTexts = {"auto", "single_pass",
                                                             "parallel_chunks"};
constexpr std::array<std::string_view, 2> kHardwareTexts = {"auto", "off"};
constexpr std::array<std::string_view, 6> kCacheStatusTexts = {
    "disabled", "hit", "miss", "refresh", "written", "write_failed"};
constexpr std::array<std::string_view, 6> kPhaseTexts = {
    "starting", "building_background", "scanning", "finalizing", "completed", "failed"};
constexpr std::array<std::string_view, 2> kStepStatusTexts = {"active", "failed"};

// Appends compact JSON members in the order they are written.
class ObjectWriter {
 public:
  // The braces follow the writer's lifetime: this opens the object and the destructor closes it. A
  // nested writer must therefore be gone before its parent writes another key, and the string must
  // outlive both.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }

  // Writes the comma, name and colon, then returns the buffer so that the caller can append the
  // value. Exactly one value has to follow before the next key. The comma flag belongs to one
  // writer, so nested objects count their own members.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    json::append_quoted(out_, name);
    out_ += ':';
    return out_;
  }
  // The text goes in without quoting or escaping, so it must already be valid JSON, such as null
  // or a number.
  void raw(std::string_view name, std::string_view text) { key(name) += text; }
  void str(std::string_view name, std::string_view text) { json::append_quoted(key(name), text); }
  void f64(std::string_view name, double x) { key(name) += json::format_f64(x); }
  void f32(std::string_view name, float x) { key(name) += json::format_f32(x); }
  void u64(std::string_view name, std::uint64_t x) { key(name) += std::to_string(x); }
  void boolean(std::string_view name, bool x) { key(name) += x ? "true" : "false"; }
  // Writes null for an empty optional, so the member is present either way. Members that should
  // vanish when unset are guarded by an if at the call instead.
  template <typename T, typename Write>
  void opt(std::string_view name, const std::optional<T>& value, Write write) {
    if (value) {
      write(name, *value);
    } else {
      raw(name, "null");
    }
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// std::to_string has no 128-bit overload, so the digits are peeled off by hand. They come out
// lowest first: 120 yields 0, 2, 1 and is then reversed.
std::string u128_text(unsigned __int128 value) {
  // The loop below would leave zero as an empty string.
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

void append_window(std::string& out, const StaticCameraScanReferenceWindow& w) {
  ObjectWriter o(out);
  o.f64("startSec", w.start_sec);
  o.f64("endSec", w.end_sec);
  o.opt("frameCount", w.frame_count, [&](auto n, std::uint32_t v) { o.u64(n, v); });
}

// Works for any item type, given a function that appends one item to the string. An empty list
// becomes [].
template <typename T, typename Append>
void append_list(std::string& out, const std::vector<T>& items, Append append) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    append(out, items[i]);
  }
  out += ']';
}

void append_event(std::string& out, const StaticCameraScanEvent& e) {
  ObjectWriter o(out);
  o.str("id", e.id);
  o.f64("startSec", e.start_sec);
  o.f64("endSec", e.end_sec);
  o.f64("peakSec", e.peak_sec);
  o.f32("score", e.score);
  o.f32("changedRatio", e.changed_ratio);
  if (e.bbox) {
    std::string& s = o.key("bbox");
    // Closes its brace at the end of this if block, before the outer writer closes the event.
    ObjectWriter b(s);
    b.u64("x", e.bbox->x);
    b.u64("y", e.bbox->y);
    b.u64("width", e.bbox->width);
    b.u64("height", e.bbox->height);
  } else {
    o.raw("bbox", "null");
  }
}

// The inner blocks end each nested writer before the outer one writes its next key. Without them
// the "scan" key would land inside the still open "reference" object.
void append_response(std::string& out, const StaticCameraScanResponse& r) {
  ObjectWriter o(out);
  {
    std::string& s = o.key("reference");
    ObjectWriter ref(s);
    // The array is appended in full before ref writes its next member, as key() requires.
    append_list(ref.key("windows"), r.reference.windows, append_window);
    ref.f64("startSec", r.reference.start_sec);
    ref.f64("endSec", r.reference.end_sec);
    ref.u64("width", r.reference.width);
    ref.u64("height", r.reference.height);
    ref.u64("framesUsed", r.reference.frames_used);
  }
  {
    std::string& s = o.key("scan");
    ObjectWriter scan(s);
    const StaticCameraScanScanInfo& i = r.scan;
    scan.str("mode", to_text(i.mode));
    scan.f64("sampledFps", i.sampled_fps);
    scan.u64("framesSampled", i.frames_sampled);
    scan.f64("startSec", i.start_sec);
    scan.f64("endSec", i.end_sec);
    scan.f64("durationSec", i.duration_sec);
    // These six are left out, not written as null, when absent.
    if (i.execution_mode) scan.str("executionMode", to_text(*i.execution_mode));
    if (i.cache_status) scan.str("cacheStatus", to_text(*i.cache_status));
    if (i.chunk_count) scan.u64("chunkCount", *i.chunk_count);
    if (i.decoder_count) scan.u64("decoderCount", *i.decoder_count);
    if (i.hardware_decode) scan.str("hardwareDecode", to_text(*i.hardware_decode));
    if (i.hardware_decode_fallback) scan.boolean("hardwareDecodeFallback", *i.hardware_decode_fallback);
  }
  // Both lists are written in the order they arrive; ranking is left to strongest_first.
  append_list(o.key("events"), r.events, append_event);
  append_list(o.key("strongestEvents"), r.strongest_events, append_event);
}

// Finds the text's position in the table and casts it to the enum: "single_pass" is entry 1 of
// kExecutionTexts. On failure out keeps its former value and the status is handed back.
template <std::size_t N, typename E>
json::ReadStatus read_enum(json::ValueReader& v, E& out, const std::array<std::string_view, N>& texts) {
  std::size_t index = 0;
  auto s = v.read_variant_index(N, [&](std::size_t i) { return texts[i]; }, index);
  if (s) out = static_cast<E>(index);
  return s;
}

// Wraps read_enum as a field reader bound to one table. The lambda holds the table by reference,
// which is fine for the constants above but would dangle with a temporary array.
template <typename E, std::size_t N>
auto enum_codec(const std::array<std::string_view, N>& texts) {
  return [&texts](json::ValueReader& v, E& out) { return read_enum(v, out, texts); };
}

json::ReadStatus read_bbox_record(json::ValueReader& v, StaticCameraScanBoundingBox& out) {
  return v.read_record("StaticCameraScanBoundingBox", out,
                       [](json::ObjectReader& r, StaticCameraScanBoundingBox& b) {
                         r.field("x", b.x);
                         r.field("y", b.y);
                         r.field("width", b.width);
                         r.field("height", b.height);
                       });
}

}  // namespace

// The to_text overloads index without a range check, so each enumerator needs an entry in its
// table.
std::string_view to_text(StaticCameraScanMode value) { return kModeTexts[static_cast<int>(value)]; }
std::string_view to_text(StaticCameraScanExecutionMode value) {
  return kExecutionTexts[static_cast<int>(value)];
}
std::string_view to_text(StaticCameraScanHardwareDecode value) {
  return kHardwareTexts[static_cast<int>(value)];
}
std::string_view to_text(StaticCameraScanCacheStatus value) {
  return kCacheStatusTexts[static_cast<int>(value)];
}
std::string_view to_text(StaticCameraScanProgressPhase value) {
  return kPhaseTexts[static_cast<int>(value)];
}
std::string_view to_text(StaticCameraScanStepStatus value) {
  return kStepStatusTexts[static_cast<int>(value)];
}

// The text is complete on return because append_event's writer closes its brace when that function
// ends.
std::string to_json_text(const StaticCameraScanEvent& value) {
  std::string out;
  append_event(out, value);
  return out;
}

std::string to_json_text(const StaticCameraScanReferenceWindow& value) {
  std::string out;
  append_window(out, value);
  return out;
}

std::string to_json_text(const StaticCameraScanResponse& value) {
  std::string out;
  append_response(out, value);
  return out;
}

std::string to_json_text(const StaticCameraScanCacheRecord& value) {
  std::string out;
  {
    // The writer lives in its own block so that the closing brace is appended before out is
    // returned. In the function's outer scope, the destructor would run only after the return
    // value had been formed, and the brace could be lost.
    ObjectWriter o(out);
    o.u64("scannerVersion", value.scanner_version);
    o.str("cacheKey", value.cache_key);
    // The response is embedded as an object through the same code that writes it alone, so both
    // forms have the same members and layout.
    append_response(o.key("response"), value.response);
  }
  return out;
}

// Equal inputs give equal text because the member order and formatting are fixed. Reordering,
// renaming or adding a member changes the text for an otherwise unchanged scan.
std::string to_json_text(const StaticCameraScanCacheKeyInput& value) {
  std::string out;
  {
    ObjectWriter o(out);
    o.u64("scannerVersion", value.scanner_version);
    o.str("canonicalPath", value.canonical_path);
    o.u64("fileSize", value.file_size);
    if (value.file_mtime_ms) {
      // The 128-bit value is written as a bare number through raw, since u64 would cut it to 64
      // bits. A missing time is an explicit null.
      o.raw("fileMtimeMs", u128_text(*value.file_mtime_ms));
    } else {
      o.raw("fileMtimeMs", "null");
    }
    o.f64("durationSec", value.duration_sec);
    o.u64("sourceWidth", value.source_width);
    o.u64("sourceHeight", value.source_height);
    o.f64("scanStartSec", value.scan_start_sec);
    o.f64("scanEndSec", value.scan_end_sec);
    // Windows are written in list order, so the same windows in another order give a different
    // text.
    append_list(o.key("referenceWindows"), value.reference_windows, append_window);
    o.str("scanMode", to_text(value.scan_mode));
    o.f64("scanFps", value.scan_fps);
    o.u64("scanWidth", value.scan_width);
    o.u64("scanHeight", value.scan_height);
    o.u64("diffThreshold", value.diff_threshold);
    // This field is a float and uses the float formatter; widened to double first, 0.1f would be
    // 0.10000000149011612.
    o.f32("minChangedRatio", value.min_changed_ratio);
    o.f64("mergeGapSec", value.merge_gap_sec);
    o.str("executionMode", to_text(value.execution_mode));
  }
  return out;
}

std::string to_json_text(const StaticCameraScanProgressPayload& value) {
  return json::dump(to_json_value(value));
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// members sent. Unset optionals become null and keep their key, unlike the optional members of the
// response's scan object.
nlohmann::ordered_json to_json_value(const StaticCameraScanProgressPayload& p) {
  using J = nlohmann::ordered_json;
  const auto f32 = [](float x) -> J {
    // JSON has no NaN or infinity, so both are sent as null. A NaN progress that emit_detailed
    // lets through ends up here.
    if (!std::isfinite(x)) return nullptr;
    return json::f32_to_json_double(x);
  };
  const auto f64 = [](double x) -> J {
    if (!std::isfinite(x)) return nullptr;
    return x;
  };
  const auto opt_u32 = [](const std::optional<std::uint32_t>& v) -> J {
    return v ? J(*v) : J(nullptr);
  };
  const auto text = [](std::string_view s) { return J(std::string(s)); };
  J out = J::object();
  out["requestKey"] = p.request_key;
  out["videoPath"] = p.video_path;
  out["phase"] = text(to_text(p.phase));
  out["message"] = p.message;
  out["progress"] = f32(p.progress);
  out["stepKey"] = p.step_key ? J(*p.step_key) : J(nullptr);
  out["stepStatus"] = p.step_status ? text(to_text(*p.step_status)) : J(nullptr);
  out["stepIndex"] = opt_u32(p.step_index);
  out["stepCount"] = opt_u32(p.step_count);
  out["backgroundFramesUsed"] = opt_u32(p.background_frames_used);
  out["framesProcessed"] = opt_u32(p.frames_processed);
  out["framesTotal"] = opt_u32(p.frames_total);
  out["hitsFound"] = opt_u32(p.hits_found);
  out["eventsFound"] = opt_u32(p.events_found);
  // An unset list is sent as null but an empty one as [], so a receiver can tell "not reported"
  // from "none found".
  if (p.partial_events) {
    J list = J::array();
    for (const StaticCameraScanEvent& e : *p.partial_events) {
      J event = J::object();
      event["id"] = e.id;
      event["startSec"] = f64(e.start_sec);
      event["endSec"] = f64(e.end_sec);
      event["peakSec"] = f64(e.peak_sec);
      event["score"] = f32(e.score);
      event["changedRatio"] = f32(e.changed_ratio);
      if (e.bbox) {
        // A braced list of pairs that each start with a string is taken as an object by
        // nlohmann::json, with the pairs in the order given.
        event["bbox"] = J{{"x", e.bbox->x}, {"y", e.bbox->y}, {"width", e.bbox->width},
                          {"height", e.bbox->height}};
      } else {
        event["bbox"] = nullptr;
      }
      list.push_back(std::move(event));
    }
    out["partialEvents"] = std::move(list);
  } else {
    out["partialEvents"] = nullptr;
  }
  out["executionMode"] = p.execution_mode ? text(to_text(*p.execution_mode)) : J(nullptr);
  out["cacheStatus"] = p.cache_status ? text(to_text(*p.cache_status)) : J(nullptr);
  if (p.chunk_progress) {
    out["chunkProgress"] = J{{"completedChunks", p.chunk_progress->completed_chunks},
                             {"totalChunks", p.chunk_progress->total_chunks},
                             {"activeChunks", p.chunk_progress->active_chunks}};
  } else {
    out["chunkProgress"] = nullptr;
  }
  return out;
}

// The names must match those in append_window. Only the frame count goes through optional, because
// the writer emits null when it is unset.
json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanReferenceWindow& out) {
  return reader.read_record("StaticCameraScanReferenceWindow", out,
                            [](json::ObjectReader& r, StaticCameraScanReferenceWindow& w) {
                              r.field("startSec", w.start_sec);
                              r.field("endSec", w.end_sec);
                              r.optional("frameCount", w.frame_count);
                            });
}

json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanBoundingBox& out) {
  return read_bbox_record(reader, out);
}

// Mirrors append_event; the box is optional here because an event without one is written with a
// null bbox.
json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanEvent& out) {
  return reader.read_record("StaticCameraScanEvent", out,
                            [](json::ObjectReader& r, StaticCameraScanEvent& e) {
                              r.field("id", e.id);
                              r.field("startSec", e.start_sec);
                              r.field("endSec", e.end_sec);
                              r.field("peakSec", e.peak_sec);
                              r.field("score", e.score);
                              r.field("changedRatio", e.changed_ratio);
                              r.optional("bbox", e.bbox);
                            });
}

json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanReferenceInfo& out) {
  return reader.read_record("StaticCameraScanReferenceInfo", out,
                            [](json::ObjectReader& r, StaticCameraScanReferenceInfo& i) {
                              r.field("windows", i.windows);
                              r.field("startSec", i.start_sec);
                              r.field("endSec", i.end_sec);
                              r.field("width", i.width);
                              r.field("height", i.height);
                              r.field("framesUsed", i.frames_used);
                            });
}

// The six optional members are the ones append_response leaves out when unset. The enum members
// pass a codec over the same tables that to_text reads, so written texts map back to the same
// values.
json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanScanInfo& out) {
  return reader.read_record(
      "StaticCameraScanScanInfo", out, [](json::ObjectReader& r, StaticCameraScanScanInfo& i) {
        r.field("mode", i.mode, enum_codec<StaticCameraScanMode>(kModeTexts));
        r.field("sampledFps", i.sampled_fps);
        r.field("framesSampled", i.frames_sampled);
        r.field("startSec", i.start_sec);
        r.field("endSec", i.end_sec);
        r.field("durationSec", i.duration_sec);
        r.optional("executionMode", i.execution_mode,
                   enum_codec<StaticCameraScanExecutionMode>(kExecutionTexts));
        r.optional("cacheStatus", i.cache_status,
                   enum_codec<StaticCameraScanCacheStatus>(kCacheStatusTexts));
        r.optional("chunkCount", i.chunk_count);
        r.optional("decoderCount", i.decoder_count);
        r.optional("hardwareDecode", i.hardware_decode,
                   enum_codec<StaticCameraScanHardwareDecode>(kHardwareTexts));
        r.optional("hardwareDecodeFallback", i.hardware_decode_fallback);
      });
}

// Reads both event lists as stored; the strongest list is not rebuilt from the events.
json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanResponse& out) {
  return reader.read_record("StaticCameraScanResponse", out,
                            [](json::ObjectReader& r, StaticCameraScanResponse& x) {
                              r.field("reference", x.reference);
                              r.field("scan", x.scan);
                              r.field("events", x.events);
                              r.field("strongestEvents", x.strongest_events);
                            });
}

json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanCacheRecord& out) {
  return reader.read_record("StaticCameraScanCacheRecord", out,
                            [](json::ObjectReader& r, StaticCameraScanCacheRecord& x) {
                              r.field("scannerVersion", x.scanner_version);
                              r.field("cacheKey", x.cache_key);
                              r.field("response", x.response);
                            });
}

// Parses the text and nothing more. Neither the version nor the key is compared here, so a record
// that parses may still belong to another scanner version or another scan.
Result<StaticCameraScanCacheRecord> read_cache_record(std::string_view text) {
  return json::from_str<StaticCameraScanCacheRecord>(text);
}

Result<StaticCameraScanResponse> read_response(std::string_view text) {
  return json::from_str<StaticCameraScanResponse>(text);
}

// Takes the list by value, so a caller that passes a copy keeps its own order. Highest score comes
// first and the earlier peak wins a tie: scores 0.5 at 1 s, 0.9 at 12 s and 0.9 at 4 s come out
// with peaks 4, 12, 1.
std::vector<StaticCameraScanEvent> strongest_first(std::vector<StaticCameraScanEvent> events) {
  // The stable sort keeps events that tie on both score and peak in their incoming order, so the
  // result is repeatable.
  std::stable_sort(events.begin(), events.end(),
                   [](const StaticCameraScanEvent& a, const StaticCameraScanEvent& b) {
                     if (a.score > b.score) return true;
                     if (a.score < b.score) return false;
                     return a.peak_sec < b.peak_sec;
                   });
  return events;
}

}  // namespace zarvo::static_scan

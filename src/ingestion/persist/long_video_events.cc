/*
 * Turns the model's reply for a chunk into events with scene ids and times, merges those that
 * describe the same moment and stores the result as the video's rows. Text is parsed first, then
 * built into events chunk by chunk; merging runs once over the events of all chunks, and its
 * result feeds both the anchors and the database. Keywords and scene ids travel inside an event as
 * JSON text, which is stored unchanged and read back for the anchors. Nothing is shared between
 * calls.
 */
#include "ingestion/persist/long_video_events.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/uuid.h"

namespace zarvo::ingestion::persist {

// Reads one element of the reply's eventCandidates array; the names must match those asked for in
// build_chunk_prompt.
json::ReadStatus read_json(json::ValueReader& v, ChunkEventCandidate& out) {
  return v.read_record("ChunkEventCandidate", out, [](json::ObjectReader& r, ChunkEventCandidate& c) {
    r.field("title", c.title);
    r.field("summary", c.summary);
    r.field("startSceneOrdinal", c.start_scene_ordinal);
    r.field("endSceneOrdinal", c.end_scene_ordinal);
    r.field("confidence", c.confidence);
  });
}

namespace {

constexpr double kWholeChunkConfidence = 0.55;

std::string json_string_array(const std::vector<std::string>& items) {
  // Writing a list of strings cannot fail for valid text; invalid UTF-8 makes
  // nlohmann throw, and the stored form is then the empty list.
  try {
    // An indent of -1 gives compact output, so an empty list is exactly "[]", the text that
    // merge_events compares with to find events without keywords.
    return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

std::vector<std::string> read_string_array(std::string_view text) {
  auto read = json::from_str<std::vector<std::string>>(text);
  return read ? std::move(*read) : std::vector<std::string>{};
}

// scene_number reads this form back for the anchors, so the prefix must be the same in both.
std::string scene_id(std::uint64_t index) { return fmt::format("scene-{}", index); }

// "scene-<digits>" (one "+" allowed before the digits) that fits 64 bits.
std::optional<std::uint64_t> scene_number(std::string_view id) {
  constexpr std::string_view kPrefix = "scene-";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = id.substr(kPrefix.size());
  // std::from_chars does not accept a leading plus, so it is removed first. It does report
  // overflow: "scene-18446744073709551616" is one past the 64-bit maximum and gives nullopt.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::partial_ordering compare_f64(double a, double b) { return a <=> b; }

// The column list, the 13 placeholders and the bind calls in insert_batch must agree in number and
// order. Parameters are numbered through all rows: with two rows, the second uses 14 to 26.
std::string insert_sql(std::size_t rows) {
  return "INSERT INTO video_events (id, video_id, start_time, end_time, title, summary, keywords_json, "
         "section_text, confidence, source_scene_ids_json, source, created_at, updated_at) VALUES " +
         db::sqlite::repeat_joined(rows, "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
}

Status insert_batch(db::sqlite::Transaction& tx, std::string_view video_id,
                    std::span<const EnrichedEvent> events) {
  ZARVO_ASSIGN_OR_RETURN(db::sqlite::Statement stmt, tx.connection().prepare(insert_sql(events.size())));
  int i = 0;
  for (const EnrichedEvent& e : events) {
    // Each store makes new ids, so an event's id does not survive a rerun for the same video.
    ZARVO_TRY(stmt.bind(++i, base::uuid_v4()));
    ZARVO_TRY(stmt.bind(++i, video_id));
    ZARVO_TRY(stmt.bind(++i, e.start_time));
    ZARVO_TRY(stmt.bind(++i, e.end_time));
    ZARVO_TRY(stmt.bind(++i, e.title));
    ZARVO_TRY(stmt.bind(++i, e.summary));
    ZARVO_TRY(stmt.bind(++i, e.keywords_json));
    ZARVO_TRY(stmt.bind(++i, e.section_text));
    ZARVO_TRY(stmt.bind(++i, e.confidence));
    ZARVO_TRY(stmt.bind(++i, e.source_scene_ids_json));
    ZARVO_TRY(stmt.bind(++i, std::string_view("long_video_enrichment")));
    ZARVO_TRY(stmt.bind(++i, base::now_rfc3339()));
    ZARVO_TRY(stmt.bind(++i, base::now_rfc3339()));
  }
  ZARVO_TRY(stmt.run());
  return ok();
}

}  // namespace

std::optional<ChunkAnalysisResponse> parse_chunk_response(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  const std::size_t open = trimmed.find('{');
  // Cutting from the first opening to the last closing brace drops text or a markdown fence around
  // the object. Braces in the wrong order, as in "} {", give nullopt, and the caller falls back to
  // its recovery reply.
  const std::size_t close = trimmed.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return std::nullopt;
  }
  auto reply = json::read_record<ChunkAnalysisResponse>(
      trimmed.substr(open, close - open + 1), "ChunkAnalysisResponse",
      [](json::ObjectReader& r, ChunkAnalysisResponse& c) {
        r.field("chapterTitle", c.chapter_title);
        r.field("chunkSummary", c.chunk_summary);
        r.field("keywords", c.keywords);
        r.field("eventCandidates", c.event_candidates);
      });
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

// Strips double quotes at both ends after trimming, while quotes inside the title stay. A title of
// nothing but quotes becomes the placeholder, so the result is never empty.
std::string clean_title(std::string_view text) {
  std::string_view t = base::trim(text);
  while (t.starts_with('"')) t.remove_prefix(1);
  while (t.ends_with('"')) t.remove_suffix(1);
  return t.empty() ? std::string("Untitled event") : std::string(t);
}

std::string clean_summary(std::string_view text) {
  const std::string_view t = base::trim(text);
  if (t.empty()) return "Long-video event summary unavailable.";
  std::string out(t);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// Makes the key by which merge_events compares titles; the stored title is not changed. Runs of
// whitespace become one space and case is dropped: "  Opening   Scene " gives "opening scene".
std::string normalize_title(std::string_view text) {
  std::string joined;
  std::string word;
  std::size_t pos = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = base::decode_utf8(text, pos);
    if (!c) {
      word += text[start];
      pos = start + 1;
      continue;
    }
    if (base::is_whitespace(*c)) {
      flush();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  flush();
  return base::to_lower(joined);
}

// Lowercasing comes before the duplicate check, and first occurrences keep their order: " AI",
// "ai", "x" gives only "ai". The minimum length is counted in bytes.
std::vector<std::string> normalize_keywords(const std::vector<std::string>& keywords) {
  std::vector<std::string> kept;
  for (const std::string& keyword : keywords) {
    std::string k = base::to_lower(base::trim(keyword));
    if (k.size() < 2) continue;
    if (std::find(kept.begin(), kept.end(), k) != kept.end()) continue;
    kept.push_back(std::move(k));
  }
  return kept;
}

std::vector<EnrichedEvent> build_events_from_chunk_response(const PlannedChunk& chunk,
                                                            const ChunkAnalysisResponse& reply,
                                                            const std::vector<records::Scene>& scenes) {
  const std::string heading = clean_title(reply.chapter_title);
  const std::string chunk_summary = clean_summary(reply.chunk_summary);
  const std::string keywords_json = json_string_array(normalize_keywords(reply.keywords));

  auto whole_chunk = [&](std::string scene_ids, std::string section) {
    EnrichedEvent e;
    e.title = heading;
    e.summary = chunk_summary;
    e.keywords_json = keywords_json;
    e.source_scene_ids_json = std::move(scene_ids);
    e.section_text = std::move(section);
    e.start_time = chunk.start_seconds;
    e.end_time = chunk.end_seconds;
    e.confidence = kWholeChunkConfidence;
    return e;
  };

  if (chunk.scene_indices.empty()) {
    return {whole_chunk("[]", heading + " " + chunk_summary)};
  }
  // At least 1 here, since a chunk without scenes has returned above; the clamps below need an
  // upper bound that is not under their lower one.
  const std::uint64_t k = chunk.scene_indices.size();
  if (reply.event_candidates.empty()) {
    std::vector<std::string> ids;
    for (std::uint64_t index : chunk.scene_indices) ids.push_back(scene_id(index));
    return {whole_chunk(json_string_array(ids), chunk_summary + " " + chunk_summary)};
  }

  std::vector<EnrichedEvent> events;
  events.reserve(reply.event_candidates.size());
  for (const ChunkEventCandidate& candidate : reply.event_candidates) {
    // Ordinals come from the model and may be out of range. With four scenes, 0 to 9 becomes 1 to
    // 4; a reversed 3 to 1 becomes 3 to 3, because the end is clamped from `s` upwards. Every
    // index below then lies inside `scene_indices`.
    const std::uint64_t s = std::clamp<std::uint64_t>(candidate.start_scene_ordinal, 1, k);
    const std::uint64_t e = std::clamp<std::uint64_t>(candidate.end_scene_ordinal, s, k);
    const std::uint64_t first = chunk.scene_indices[s - 1];
    const std::uint64_t last = chunk.scene_indices[e - 1];
    std::vector<std::string> ids;
    for (std::uint64_t p = s; p <= e; ++p) ids.push_back(scene_id(chunk.scene_indices[p - 1]));

    EnrichedEvent event;
    event.title = clean_title(candidate.title);
    event.summary = clean_summary(candidate.summary);
    event.keywords_json = keywords_json;
    event.source_scene_ids_json = json_string_array(ids);
    event.section_text = heading + ". " + event.title + " " + event.summary;
    // Times come from the scenes, not from the model; the chunk's own range stands in when an
    // index is past the scene list.
    event.start_time = first < scenes.size() ? scenes[first].start_time : chunk.start_seconds;
    event.end_time = last < scenes.size() ? scenes[last].end_time : chunk.end_seconds;
    // NaN is not limited by a clamp; the stored value must still be in range.
    event.confidence = std::isnan(candidate.confidence) ? 0.0 : std::clamp(candidate.confidence, 0.0, 1.0);
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<EnrichedEvent> merge_events(std::vector<EnrichedEvent> events) {
  // Orders by start time, and puts the more confident event first among equal starts. The loop
  // below compares each event with the last kept one only, so it depends on this order.
  std::stable_sort(events.begin(), events.end(), [](const EnrichedEvent& a, const EnrichedEvent& b) {
    const auto by_start = compare_f64(a.start_time, b.start_time);
    if (by_start == std::partial_ordering::less) return true;
    if (by_start == std::partial_ordering::greater) return false;
    return compare_f64(b.confidence, a.confidence) == std::partial_ordering::less;
  });

  std::vector<EnrichedEvent> kept;
  for (EnrichedEvent& event : events) {
    if (!kept.empty()) {
      EnrichedEvent& last = kept.back();
      const double overlap =
          std::max(0.0, std::min(last.end_time, event.end_time) - std::max(last.start_time, event.start_time));
      // The overlap is measured against the kept event's length, taken as at least 1 second so
      // that a very short event cannot cause a division by zero. For a kept event of 20 to 40, one
      // of 30 to 50 gives 10 / 20 = 0.5 and stays separate; one of 25 to 50 gives 0.75 and, with
      // an equal title, extends it to 50.
      const double base = std::max(1.0, last.end_time - last.start_time);
      if (overlap / base > 0.5 && normalize_title(last.title) == normalize_title(event.title)) {
        // Only the end can move: after the sort, the kept event starts no later than this one.
        last.end_time = std::max(last.end_time, event.end_time);
        if (event.confidence > last.confidence) {
          last.title = std::move(event.title);
          last.summary = std::move(event.summary);
        }
        if (last.keywords_json == "[]" && event.keywords_json != "[]") {
          last.keywords_json = std::move(event.keywords_json);
        }
        continue;
      }
    }
    kept.push_back(std::move(event));
  }
  return kept;
}

records::LongVideoEventAnchor to_event_anchor(const EnrichedEvent& event) {
  records::LongVideoEventAnchor anchor;
  anchor.title = event.title;
  anchor.summary = event.summary;
  anchor.keywords = read_string_array(event.keywords_json);
  for (const std::string& id : read_string_array(event.source_scene_ids_json)) {
    if (auto number = scene_number(id)) anchor.scene_numbers.push_back(*number);
  }
  anchor.start_time = event.start_time;
  anchor.end_time = event.end_time;
  anchor.confidence = static_cast<float>(event.confidence);
  return anchor;
}

// Replaces the video's events in one transaction: the commit is reached only after the delete and
// every batch have succeeded. An empty list still deletes the old rows and commits.
Status persist_events_with_pool(const db::DbPool& pool, std::string_view video_id,
                                const std::vector<EnrichedEvent>& events) {
  ZARVO_ASSIGN_OR_RETURN(db::sqlite::Transaction tx, pool.begin());
  if (auto deleted = tx.execute("DELETE FROM video_events WHERE video_id = ?", video_id); !deleted) {
    return make_error(fmt::format("failed to clear existing video events: {}", deleted.error().message()),
                      deleted.error().kind());
  }
  const std::span<const EnrichedEvent> all(events);
  // SQLite limits the bound parameters of a statement, and each row uses 13, so a larger batch
  // size must be checked against that limit. The last batch takes what remains, and no batch is
  // ever empty.
  for (std::size_t first = 0; first < all.size(); first += kVideoEventInsertBatch) {
    const std::size_t n = std::min(kVideoEventInsertBatch, all.size() - first);
    if (auto inserted = insert_batch(tx, video_id, all.subspan(first, n)); !inserted) {
      return make_error(fmt::format("failed to persist video events: {}", inserted.error().message()),
                        inserted.error().kind());
    }
  }
  return tx.commit();
}

}  // namespace zarvo::ingestion::persist

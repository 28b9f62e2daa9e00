// Long-video events: how the vision model's reply for one timeline chunk is
// read and cleaned, how it becomes timed events, how overlapping chunks'
// duplicates merge, and how a video's events are stored in `video_events`.
// Everything but the store is a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "records/records.h"

namespace zarvo::ingestion::persist {

// Events per INSERT statement (13 bound values each).
inline constexpr std::size_t kVideoEventInsertBatch = 64;

// A run of consecutive scenes shown to the model together.
struct PlannedChunk {
  std::vector<std::uint64_t> scene_indices;  // empty only for a video without scenes
  std::uint64_t chunk_index = 0;
  double start_seconds = 0;
  double end_seconds = 0;
  friend bool operator==(const PlannedChunk&, const PlannedChunk&) = default;
};

struct ChunkEventCandidate {
  std::string title;
  std::string summary;
  std::uint64_t start_scene_ordinal = 0;  // 1-based within the chunk
  std::uint64_t end_scene_ordinal = 0;
  double confidence = 0;
  friend bool operator==(const ChunkEventCandidate&, const ChunkEventCandidate&) = default;
};

// The reply the model is asked for; every key required.
struct ChunkAnalysisResponse {
  std::string chapter_title;
  std::string chunk_summary;
  std::vector<std::string> keywords;
  std::vector<ChunkEventCandidate> event_candidates;
  friend bool operator==(const ChunkAnalysisResponse&, const ChunkAnalysisResponse&) = default;
};

struct EnrichedEvent {
  std::string title;
  std::string summary;
  std::string keywords_json;
  std::string source_scene_ids_json;
  std::string section_text;
  double start_time = 0;
  double end_time = 0;
  double confidence = 0;
  friend bool operator==(const EnrichedEvent&, const EnrichedEvent&) = default;
};

// The object between the first "{" and the last "}" of the trimmed text, read
// strictly; none when it is missing or does not read (text around it, such
// as a markdown fence or a sentence, is ignored).
std::optional<ChunkAnalysisResponse> parse_chunk_response(std::string_view text);

std::string clean_title(std::string_view text);
std::string clean_summary(std::string_view text);
// White-space runs collapsed to one blank, lower-cased: for comparing titles.
std::string normalize_title(std::string_view text);
std::vector<std::string> normalize_keywords(const std::vector<std::string>& keywords);

// Never empty: one event per candidate, or one for the whole chunk.
std::vector<EnrichedEvent> build_events_from_chunk_response(const PlannedChunk& chunk,
                                                            const ChunkAnalysisResponse& reply,
                                                            const std::vector<records::Scene>& scenes);

// Sorted by start; a newcomer that overlaps the last kept event by more than
// half of it (at least one second) under the same title extends it.
std::vector<EnrichedEvent> merge_events(std::vector<EnrichedEvent> events);

records::LongVideoEventAnchor to_event_anchor(const EnrichedEvent& event);

// Replaces the video's `video_events` rows with `events` in one transaction
// on a connection of `pool`: all or nothing.
Status persist_events_with_pool(const db::DbPool& pool, std::string_view video_id,
                                const std::vector<EnrichedEvent>& events);

}  // namespace zarvo::ingestion::persist

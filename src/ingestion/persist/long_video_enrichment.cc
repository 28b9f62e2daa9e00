/*
 * Cuts a video's scenes into chunks, has a model describe each one and turns the replies into
 * summaries and stored events. The import entry copies the job outputs into snapshots; the run
 * then plans chunks, handles them one by one, merges their events, fills the job outputs and
 * writes the database last. When a call fails or its reply cannot be parsed, a reply built from
 * scene texts and transcript follows the same path. Scene indices in a chunk refer to the list it
 * was planned from, so the two must be passed on together.
 */
#include "ingestion/persist/long_video_enrichment.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/float_format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "media/image_utils.h"
#include "runtime/hardware_profile.h"

namespace zarvo::ingestion::persist {
namespace {

constexpr std::string_view kLogTarget = "app_lib::ingestion::runtime::long_video_enrichment";

constexpr double kMaxChunkSpanSeconds = 90.0;
// Applies from the third scene on, where it is the tighter of the two span limits: two 40-second
// scenes may share a chunk of 80 seconds, but three 20-second scenes may not share one of 60.
constexpr double kMaxGroupSpanSeconds = 45.0;
constexpr std::size_t kMaxChunkScenes = 8;
constexpr std::size_t kPromptTranscriptSegments = 10;
constexpr std::size_t kSummaryTranscriptSegments = 6;
constexpr std::size_t kKeywordCount = 8;
constexpr double kRecoveryConfidence = 0.55;

std::string two_decimals(double x) { return json::fixed(x, 2); }

// Trimmed, non-empty texts of the first `limit` segments overlapping the chunk.
std::string transcript_excerpt(const PlannedChunk& chunk,
                               const std::vector<records::TranscriptionSegment>& transcript,
                               std::size_t limit) {
  std::string out;
  std::size_t taken = 0;
  for (const records::TranscriptionSegment& segment : transcript) {
    if (taken == limit) break;
    // Both comparisons are strict, so a segment that only touches the chunk is left out: for a
    // chunk of 10 to 20 seconds, a segment of 5 to 10 is skipped and one of 19 to 25 is taken.
    if (!(segment.start < chunk.end_seconds && segment.end > chunk.start_seconds)) continue;
    const std::string_view text = base::trim(segment.text);
    if (text.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(text);
    ++taken;
  }
  return out;
}

const records::Scene* scene_at(const std::vector<records::Scene>& scenes, std::uint64_t index) {
  return index < scenes.size() ? &scenes[index] : nullptr;
}

std::optional<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string file_name_of(std::string_view path) {
  const std::filesystem::path p(path);
  return p.has_filename() ? p.filename().string() : std::string(path);
}

}  // namespace

// The returned function shares ownership of the engine, so it stays usable after the caller drops
// its own pointer. It does not test for null: where there is no engine, use an empty
// ChunkDescriber instead.
ChunkDescriber vision_engine_describer(std::shared_ptr<llm::VisionEngine> engine) {
  return [engine = std::move(engine)](std::vector<std::vector<std::uint8_t>> images, std::string_view prompt,
                                      const llm::VisionRequestOptions& options) {
    return engine->describe_images_from_memory(std::move(images), prompt, options);
  };
}

// A reply that stops at the token cap before its JSON closes fails to parse, and the chunk then
// gets the recovery reply; a longer reply format therefore needs a larger cap.
llm::VisionRequestOptions long_video_vision_options() {
  llm::VisionRequestOptions options;
  options.max_tokens = 320;
  options.temperature = 0.2f;
  options.top_p = 0.9f;
  options.max_image_side = 480;
  return options;
}

LongVideoSnapshots take_long_video_snapshots(records::IngestionOutputs& outputs) {
  LongVideoSnapshots snapshots;
  snapshots.scenes = outputs.scenes.snapshot();
  {
    auto transcription = outputs.transcription.read();
    if (transcription.value) snapshots.transcript = transcription.value->segments;
  }
  snapshots.metadata = outputs.metadata.get();
  return snapshots;
}

// A set memory limit decides alone and the RAM is then ignored: a limit of 8192 MB gives
// overlapping chunks even on an 8 GB machine.
bool long_video_compact_chunks(const records::IngestionOptions& options, std::uint64_t ram_gb) {
  if (options.max_memory_mb) return *options.max_memory_mb <= 4096;
  return ram_gb < 17;
}

double long_video_total_duration(const LongVideoSnapshots& snapshots) {
  if (snapshots.metadata && snapshots.metadata->duration > 0) return snapshots.metadata->duration;
  if (!snapshots.scenes.empty()) return snapshots.scenes.back().end_time;
  return 0;
}

// Grows each chunk from `cursor` until a scene does not join. Scenes must be in time order, as a
// span runs from the first scene's start to the candidate's end. With 10-second scenes and
// `compact` off, the first chunk takes scenes 0 to 3 (span 40; scene 4 would make it 50) and the
// next one starts at scene 2.
std::vector<PlannedChunk> plan_chunks(const std::vector<records::Scene>& scenes, bool compact,
                                      double total_duration) {
  std::vector<PlannedChunk> chunks;
  if (scenes.empty()) {
    if (total_duration > 0) chunks.push_back(PlannedChunk{{}, 0, 0.0, total_duration});
    return chunks;
  }
  std::size_t cursor = 0;
  while (cursor < scenes.size()) {
    PlannedChunk chunk;
    chunk.start_seconds = scenes[cursor].start_time;
    chunk.scene_indices.push_back(cursor);
    for (std::size_t j = cursor + 1; j < scenes.size(); ++j) {
      const double span = scenes[j].end_time - chunk.start_seconds;
      const bool joins = chunk.scene_indices.size() == 1
                             ? span <= kMaxChunkSpanSeconds
                             : span <= kMaxChunkSpanSeconds && span < kMaxGroupSpanSeconds &&
                                   chunk.scene_indices.size() < kMaxChunkScenes;
      if (!joins) break;
      chunk.scene_indices.push_back(j);
    }
    const std::size_t last = chunk.scene_indices.back();
    chunk.end_seconds = scenes[last].end_time;
    chunk.chunk_index = chunks.size();
    chunks.push_back(std::move(chunk));
    if (compact) {
      cursor = last + 1;
    } else {
      // Overlap the next chunk with this one's last two scenes so an event
      // that straddles the boundary is seen whole at least once.
      const std::size_t back = last >= 1 ? last - 1 : 0;
      // `cursor` must grow on each turn or the loop would not end. For a chunk of one or two
      // scenes `back` is not past `cursor`, so the next chunk starts after it without overlap. The
      // test above keeps the unsigned subtraction from wrapping at scene 0.
      cursor = back > cursor ? back : last + 1;
    }
  }
  return chunks;
}

std::vector<std::vector<std::uint8_t>> collect_chunk_images(const PlannedChunk& chunk,
                                                            const std::vector<records::Scene>& scenes) {
  std::vector<std::vector<std::uint8_t>> images;
  for (std::uint64_t index : chunk.scene_indices) {
    const records::Scene* scene = scene_at(scenes, index);
    if (!scene || !scene->thumbnail_path) continue;
    const std::string& path = *scene->thumbnail_path;
    // The prefix alone decides: a data URL that fails to decode is dropped and not tried as a file
    // path.
    if (base::trim_start(path).starts_with("data:")) {
      if (auto bytes = media::decode_data_url(path)) images.push_back(std::move(*bytes));
      continue;
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    if (auto bytes = read_whole_file(path)) images.push_back(std::move(*bytes));
  }
  return images;
}

// The keys named here must match the fields read by parse_chunk_response and by read_json for
// ChunkEventCandidate; a key renamed on one side only is no longer picked up from the reply.
std::string build_chunk_prompt(const PlannedChunk& chunk, const std::vector<records::Scene>& scenes,
                               const std::vector<records::TranscriptionSegment>& transcript,
                               double total_duration) {
  std::string scene_lines;
  std::size_t position = 0;
  for (std::uint64_t index : chunk.scene_indices) {
    const records::Scene* scene = scene_at(scenes, index);
    if (!scene) continue;
    // Numbers are local to the chunk and start at 1, because build_events_from_chunk_response maps
    // the reply's ordinals back through `scene_indices`: in a chunk of scenes 4, 5 and 6, ordinal
    // 2 means scene 5.
    ++position;
    // The last branch is a temporary, so the whole expression yields a copy, and the const
    // reference keeps that copy alive until the end of this pass.
    const std::string& text = scene->vision_description ? *scene->vision_description
                              : scene->summary          ? *scene->summary
                                                        : std::string("No description available");
    if (!scene_lines.empty()) scene_lines += '\n';
    scene_lines += fmt::format("{}. {} [{}s-{}s]: {}", position, scene->title.value_or("Untitled"),
                               two_decimals(scene->start_time), two_decimals(scene->end_time), text);
  }
  std::string prompt;
  prompt += "You are grouping a long video into a timeline chunk.\n";
  prompt += "Return strict JSON with keys: chapterTitle, chunkSummary, keywords, eventCandidates.\n";
  prompt +=
      "eventCandidates must be an array of objects with startSceneOrdinal, endSceneOrdinal, title, "
      "summary, confidence.\n";
  prompt += "Keep the JSON compact and valid. Do not wrap it in markdown.\n";
  prompt += fmt::format("Chunk range: {}s to {}s of {}s total.\n", two_decimals(chunk.start_seconds),
                        two_decimals(chunk.end_seconds), two_decimals(total_duration));
  prompt += "Scenes:\n";
  prompt += scene_lines + "\n";
  prompt += "Transcript excerpt:\n";
  prompt += transcript_excerpt(chunk, transcript, kPromptTranscriptSegments) + "\n";
  return prompt;
}

std::string build_summary(const PlannedChunk& chunk, const std::vector<records::Scene>& scenes,
                          const std::vector<records::TranscriptionSegment>& transcript) {
  std::vector<std::string> parts;
  for (std::uint64_t index : chunk.scene_indices) {
    const records::Scene* scene = scene_at(scenes, index);
    if (!scene) continue;
    if (scene->vision_description && !base::trim(*scene->vision_description).empty()) {
      parts.emplace_back(base::trim(*scene->vision_description));
    } else if (scene->summary && !base::trim(*scene->summary).empty()) {
      parts.emplace_back(base::trim(*scene->summary));
    }
  }
  const std::string excerpt(base::trim(transcript_excerpt(chunk, transcript, kSummaryTranscriptSegments)));
  if (!excerpt.empty()) parts.push_back(excerpt);
  if (parts.empty()) {
    return fmt::format("Timeline chunk covering {}s to {}s.", two_decimals(chunk.start_seconds),
                       two_decimals(chunk.end_seconds));
  }
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// Ranks words by how often they occur. The map lists them in byte order and the stable sort keeps
// that order among equal counts, so "cats chase mice, cats sleep" gives cats, chase, mice, sleep.
std::vector<std::string> collect_keywords(std::string_view text) {
  std::map<std::string, std::size_t> counts;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    std::string word = base::to_lower(base::trim(run));
    run.clear();
    // The size is in bytes: "the" is dropped, but a three-letter word with an accented letter can
    // pass, as UTF-8 needs two bytes for such a letter.
    if (word.size() > 3) ++counts[word];
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = base::decode_utf8(text, pos);
    if (!c) {
      // Resumes one byte after the failed position, so the loop moves on whatever the decoder did
      // to `pos`. The bad byte also ends the current word.
      pos = start + 1;
      flush();
      continue;
    }
    if (base::is_alphanumeric(*c)) {
      run.append(text.substr(start, pos - start));
    } else {
      flush();
    }
  }
  flush();
  std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> words;
  for (std::size_t i = 0; i < ranked.size() && i < kKeywordCount; ++i) words.push_back(ranked[i].first);
  return words;
}

ChunkAnalysisResponse recovery_chunk_response(const PlannedChunk& chunk,
                                              const std::vector<records::Scene>& scenes,
                                              const std::vector<records::TranscriptionSegment>& transcript) {
  const records::Scene* first =
      chunk.scene_indices.empty() ? nullptr : scene_at(scenes, chunk.scene_indices.front());
  ChunkAnalysisResponse reply;
  if (first && first->title) {
    reply.chapter_title = *first->title;
  } else if (first && first->summary) {
    reply.chapter_title = *first->summary;
  } else {
    reply.chapter_title = fmt::format("Timeline chunk {}", chunk.chunk_index + 1);
  }
  reply.chunk_summary = build_summary(chunk, scenes, transcript);
  reply.keywords = collect_keywords(reply.chunk_summary);
  ChunkEventCandidate candidate;
  candidate.title = first && first->title ? *first->title : fmt::format("Chunk {}", chunk.chunk_index + 1);
  candidate.summary = reply.chunk_summary;
  candidate.start_scene_ordinal = 1;
  // Ordinals from 1 to the scene count span the whole chunk. A chunk without scenes gets 1 to 1,
  // which build_events_from_chunk_response does not read in that case.
  candidate.end_scene_ordinal = std::max<std::uint64_t>(1, chunk.scene_indices.size());
  candidate.confidence = kRecoveryConfidence;
  reply.event_candidates.push_back(std::move(candidate));
  return reply;
}

void emit_processing_progress(const std::optional<platform::shell::AppHandle>& app,
                              std::string_view video_id, std::string_view phase,
                              std::string_view message, std::optional<double> progress,
                              std::optional<std::string_view> log) {
  if (!app) return;
  nlohmann::ordered_json payload;
  payload["videoId"] = video_id;
  payload["phase"] = phase;
  payload["message"] = message;
  if (progress) payload["progress"] = *progress;
  if (log) payload["log"] = *log;
  (void)app->emit("processing-progress", payload);
}

Status run_long_video_enrichment_with_snapshots(const LongVideoEnrichmentRequest& request,
                                                LongVideoSnapshots snapshots) {
  const auto& app = request.app;
  const std::string& video_id = request.video_id;
  const std::vector<records::Scene>& scenes = snapshots.scenes;
  const std::vector<records::TranscriptionSegment>& transcript = snapshots.transcript;
  const double total = long_video_total_duration(snapshots);
  if (scenes.empty() && total <= 0 && transcript.empty()) return ok();

  emit_processing_progress(app, video_id, "auxiliary-long-video-sampling", "Planning long-video chunks...",
                           0.0, std::nullopt);
  const std::vector<PlannedChunk> chunks = plan_chunks(scenes, request.compact, total);
  // Reached when there is a transcript but neither scenes nor a duration, since chunks are planned
  // from these two alone. The video's stored events are left as they were.
  if (chunks.empty()) return ok();
  emit_processing_progress(app, video_id, "auxiliary-long-video-sampling", "Sampling long-video timeline...",
                           10.0, std::nullopt);

  // One chunk at a time: its thumbnails are read just before its call and
  // dropped after it, so a long video's images are never all in memory. The
  // engine serialises inference anyway, so nothing is lost by waiting.
  const llm::VisionRequestOptions options = long_video_vision_options();
  std::vector<records::LongVideoChunkSummary> summaries;
  std::vector<EnrichedEvent> events;
  const std::size_t n = chunks.size();
  for (std::size_t i = 0; i < n; ++i) {
    const PlannedChunk& chunk = chunks[i];
    // The describe phase starts at 10 and stays below 70, reported before each chunk's call: four
    // chunks give 10, 25, 40 and 55.
    emit_processing_progress(app, video_id, "auxiliary-long-video-describe",
                             fmt::format("Describing long-video chunk {} of {}", i + 1, n),
                             10.0 + 60.0 * static_cast<double>(i) / static_cast<double>(n), std::nullopt);
    std::optional<ChunkAnalysisResponse> reply;
    Result<std::vector<std::string>> answer =
        request.describe ? request.describe(collect_chunk_images(chunk, scenes),
                                            build_chunk_prompt(chunk, scenes, transcript, total), options)
                         : make_error("vision engine is not available", ErrorKind::kUnavailable);
    if (answer) {
      std::string joined;
      for (std::size_t k = 0; k < answer->size(); ++k) {
        if (k > 0) joined += '\n';
        joined += (*answer)[k];
      }
      reply = parse_chunk_response(joined);
    } else {
      ZARVO_WARN(kLogTarget, "[long-video] vision chunk description failed for video {} chunk {}: {}", video_id,
                 chunk.chunk_index, answer.error().message());
    }
    // Covers both a failed call and a reply without readable JSON, so each chunk yields a summary
    // and at least one event, and an error from the model does not end the run.
    if (!reply) reply = recovery_chunk_response(chunk, scenes, transcript);

    records::LongVideoChunkSummary summary;
    // Cleaned values go into the summary only; `reply` stays as received, because the event
    // builder below reads it and does its own cleaning.
    summary.summary = clean_summary(reply->chunk_summary);
    summary.keywords = normalize_keywords(reply->keywords);
    summary.scene_indices = chunk.scene_indices;
    // Tested before clean_title, which would turn a blank title into "Untitled event"; a blank one
    // leaves the field at its default.
    if (!base::trim(reply->chapter_title).empty()) summary.chapter_title = clean_title(reply->chapter_title);
    summary.chunk_index = chunk.chunk_index;
    summary.start_time = chunk.start_seconds;
    summary.end_time = chunk.end_seconds;
    summaries.push_back(std::move(summary));

    auto built = build_events_from_chunk_response(chunk, *reply, scenes);
    events.insert(events.end(), std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
  }

  emit_processing_progress(app, video_id, "auxiliary-long-video-merge", "Merging long-video events...", 82.0,
                           std::nullopt);
  // Needs the events of all chunks at once: overlapping chunks show the model the same scenes, so
  // neighbours can report one event twice.
  std::vector<EnrichedEvent> merged = merge_events(std::move(events));

  // Filled before the database write, so the job outputs hold the results even when storing them
  // fails.
  if (request.outputs) {
    request.outputs->long_video_chunk_summaries.replace(std::move(summaries));
    std::vector<records::LongVideoEventAnchor> anchors;
    anchors.reserve(merged.size());
    for (const EnrichedEvent& event : merged) anchors.push_back(to_event_anchor(event));
    request.outputs->long_video_event_anchors.replace(std::move(anchors));
  }

  // The callback uses `merged` and `video_id` by reference, so it must have finished when `write`
  // returns. On an error the run ends here and the final progress event is not sent.
  ZARVO_TRY(request.db.write(kLongVideoEventsWriteLabel, [&](db::DbPool& pool) {
    return persist_events_with_pool(pool, video_id, merged);
  }));

  const std::string log =
      fmt::format("Long-video enrichment complete: {} event(s) persisted from {} chunk(s) for {}", merged.size(),
                  n, file_name_of(request.video_path));
  emit_processing_progress(app, video_id, "auxiliary-long-video-finalize", "Finalizing long-video enrichment...",
                           100.0, std::string_view(log));
  return ok();
}

Status run_long_video_enrichment_for_import(const EnrichmentContext& context) {
  LongVideoSnapshots snapshots;
  // Without outputs the snapshots stay empty, and the run then returns ok at its first check.
  if (context.outputs) snapshots = take_long_video_snapshots(*context.outputs);
  // Fields are set by position, so a field added to or moved in LongVideoEnrichmentRequest must be
  // matched here.
  LongVideoEnrichmentRequest request{std::string(context.video_id),
                                     std::string(context.video_path),
                                     context.db,
                                     context.outputs,
                                     context.app,
                                     context.vision ? vision_engine_describer(context.vision) : ChunkDescriber{},
                                     long_video_compact_chunks(context.options, runtime::detected_profile().ram_gb)};
  return run_long_video_enrichment_with_snapshots(request, std::move(snapshots));
}

void add_long_video_enrichment_hook(ImportHooks& hooks) {
  hooks.run_long_video_enrichment = run_long_video_enrichment_for_import;
}

}  // namespace zarvo::ingestion::persist

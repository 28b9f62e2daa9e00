/*
 * Flattens a run's summary, transcript segments, scenes, chapters, audio windows and image frames
 * into VectorData rows, passing over entries that have no embedding. Each collector walks its
 * input in order and builds rows through plain_row, and the frame collector then adds its tags.
 * Nothing is kept between calls.
 */
#include "vector/vector_rows.h"

namespace zarvo::vector {

namespace {

// Fills the three fields that all row sources share. The others keep their defaults, so a caller
// with tags has to set them afterwards.
VectorData plain_row(std::string text, double start_time, const std::vector<float>& vector) {
  VectorData row;
  row.text = std::move(text);
  row.start_time = start_time;
  row.vector = vector;
  return row;
}

}  // namespace

std::vector<VectorData> collect_vector_data(
    const std::optional<records::TranscriptionResult>& transcription,
    std::span<const records::Scene> scenes, std::span<const records::Scene> chapters,
    const std::optional<std::string>& summary, std::span<const float> summary_embedding,
    bool include_summary) {
  std::vector<VectorData> rows;
  if (include_summary && !summary_embedding.empty()) {
    // The row owns its vector, so the borrowed span is copied out here.
    rows.push_back(plain_row(summary.value_or("Video summary"), 0.0,
                             std::vector<float>(summary_embedding.begin(), summary_embedding.end())));
  }
  if (transcription) {
    for (const auto& segment : transcription->segments) {
      // Presence of the optional decides here, whereas the window and frame collectors test for an
      // empty vector.
      if (segment.embedding) rows.push_back(plain_row(segment.text, segment.start, *segment.embedding));
    }
  }
  for (const auto& scene : scenes) {
    if (!scene.embedding) continue;
    // Scenes prefer the vision description to the summary, while chapters below use the opposite
    // order. With both texts set, a scene row carries the description and a chapter row the
    // summary.
    std::string text = scene.vision_description ? *scene.vision_description
                       : scene.summary          ? *scene.summary
                                                : std::string("Video scene");
    rows.push_back(plain_row(std::move(text), scene.start_time, *scene.embedding));
  }
  for (const auto& chapter : chapters) {
    if (!chapter.embedding) continue;
    std::string text = chapter.summary              ? *chapter.summary
                       : chapter.vision_description ? *chapter.vision_description
                                                    : std::string("Video chapter");
    rows.push_back(plain_row(std::move(text), chapter.start_time, *chapter.embedding));
  }
  return rows;
}

std::vector<VectorData> collect_clap_vector_data(std::span<const records::ClapEmbedding> windows) {
  std::vector<VectorData> rows;
  for (const auto& window : windows) {
    if (!window.embedding.empty()) rows.push_back(plain_row(window.text, window.start_time, window.embedding));
  }
  return rows;
}

std::vector<VectorData> collect_siglip_vector_data(
    std::span<const records::SiglipEmbedding> frames) {
  std::vector<VectorData> rows;
  for (const auto& frame : frames) {
    if (frame.embedding.empty()) continue;
    VectorData row = plain_row(frame.text, frame.start_time, frame.embedding);
    // Set before the push, since the row is moved from there.
    row.coverage_tier = frame.coverage_tier;
    row.anchor_kind = frame.anchor_kind;
    row.embedding_generation = frame.embedding_generation;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zarvo::vector

// A run's embeddings turned into rows of the embedding tables: the text rows
// (summary, transcript segments, scenes, chapters), the audio-window rows and
// the image-text frame rows. Plain copies; the callers hold the locks of the
// lists they pass.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records/records.h"
#include "records/transcription_types.h"
#include "vector/embedding_rows.h"

namespace zarvo::vector {

// Rows in this order: the summary (only with `include_summary` and a non-empty
// summary embedding; "Video summary" without a summary text), each transcript
// segment with an embedding, each scene with an embedding, each chapter with
// an embedding. A present but empty text counts as present.
std::vector<VectorData> collect_vector_data(
    const std::optional<records::TranscriptionResult>& transcription,
    std::span<const records::Scene> scenes, std::span<const records::Scene> chapters,
    const std::optional<std::string>& summary, std::span<const float> summary_embedding,
    bool include_summary);

// One row per audio window with a non-empty vector.
std::vector<VectorData> collect_clap_vector_data(std::span<const records::ClapEmbedding> windows);

// One row per frame vector with a non-empty vector, tags carried over.
std::vector<VectorData> collect_siglip_vector_data(
    std::span<const records::SiglipEmbedding> frames);

}  // namespace zarvo::vector

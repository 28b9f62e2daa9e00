// Fakes for the indexing step tests: services that answer with deterministic
// vectors and record their calls, generated audio, and the
// "processing-progress" events of a StepRig as text.
#pragma once

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "chapter_test_fakes.h"
#include "ingestion/steps/indexing_step.h"

namespace zarvo::ingestion::steps::testing {

// A tone (or silence at amplitude 0) of `seconds` at 16 kHz.
inline std::vector<float> tone(double seconds, float amplitude = 0.3f) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = amplitude * std::sin(static_cast<float>(i) * 0.07f);
  return out;
}

// A unit vector derived from the text, so equal texts give equal vectors.
inline std::vector<float> vector_for(const std::string& text) {
  std::vector<float> v(4, 0.1f);
  v[std::hash<std::string>{}(text) % 4] = 1.0f;
  return v;
}

struct FakeIndexingServices {
  Status available = ok();
  Result<bool> ready = true;
  bool clap_ready = true;
  // Texts that fail to embed.
  std::vector<std::string> failing_texts;
  // Decoded audio by path; a missing path fails to decode.
  std::map<std::string, std::vector<float>> audio;
  bool encode_fails = false;
  Status persist_answer = ok();

  mutable std::mutex mu;
  mutable std::vector<std::string> embedded;                  // guarded by mu
  mutable std::vector<std::string> decoded;                   // guarded by mu
  mutable std::vector<std::size_t> encoded_lengths;           // guarded by mu
  mutable std::vector<std::vector<records::SiglipEmbedding>> persisted;  // guarded by mu
  mutable std::vector<std::int32_t> persisted_progress;       // guarded by mu
  mutable std::vector<std::optional<records::TimeRange>> persisted_ranges;  // guarded by mu

  IndexingServices services() {
    IndexingServices s;
    s.ensure_embedding_model_available = [this] { return available; };
    s.ensure_embedding_ready = [this] { return ready; };
    s.generate_text_embedding = [this](const std::string& text) -> Result<std::vector<float>> {
      std::lock_guard lock(mu);
      embedded.push_back(text);
      for (const auto& f : failing_texts) {
        if (f == text) return make_error("Embedding model not loaded");
      }
      return vector_for(text);
    };
    s.ensure_clap_ready = [this] { return clap_ready; };
    s.encode_audio_samples = [this](std::vector<float> samples, std::uint32_t rate) -> Result<std::vector<float>> {
      std::lock_guard lock(mu);
      encoded_lengths.push_back(samples.size());
      if (encode_fails || rate != 48000) return make_error("Failed to encode audio with CLAP: broken");
      return std::vector<float>{1.0f, static_cast<float>(encoded_lengths.size()), 0.0f};
    };
    s.persist_siglip_embeddings = [this](std::string_view, const std::vector<records::SiglipEmbedding>& rows,
                                         std::int32_t progress, std::optional<vector::CompressionLevel>,
                                         const std::optional<records::TimeRange>& range) -> Status {
      std::lock_guard lock(mu);
      persisted.push_back(rows);
      persisted_progress.push_back(progress);
      persisted_ranges.push_back(range);
      return persist_answer;
    };
    s.decode_audio = [this](std::string_view path) -> Result<DecodedAudio> {
      std::lock_guard lock(mu);
      decoded.emplace_back(path);
      auto it = audio.find(std::string(path));
      if (it == audio.end()) return make_errorf(ErrorKind::kIo, "Failed to decode audio '{}': no audio", path);
      return DecodedAudio{it->second, 16000};
    };
    return s;
  }
};

// "phase|message@progress" (or "phase|message") of every
// "processing-progress" event, in order.
inline std::vector<std::string> processing_events(const StepRig& rig) {
  std::vector<std::string> out;
  for (const auto& e : rig.events->events_named("processing-progress")) {
    if (!e.payload.contains("message")) continue;
    std::string line = e.payload["phase"].get<std::string>() + "|" + e.payload["message"].get<std::string>();
    if (e.payload.contains("progress")) line += "@" + std::to_string(e.payload["progress"].get<int>());
    out.push_back(line);
  }
  return out;
}

// Events of `phase` whose message is `message`, as their percentages.
inline std::vector<int> percentages(const StepRig& rig, const std::string& message,
                                    const std::string& phase = "indexing") {
  std::vector<int> out;
  for (const auto& e : rig.events->events_named("processing-progress")) {
    if (!e.payload.contains("progress") || e.payload["phase"] != phase || e.payload["message"] != message) continue;
    out.push_back(e.payload["progress"].get<int>());
  }
  return out;
}

inline bool has_event(const StepRig& rig, const std::string& line) {
  for (const auto& e : processing_events(rig)) {
    if (e == line) return true;
  }
  return false;
}

}  // namespace zarvo::ingestion::steps::testing

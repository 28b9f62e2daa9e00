/*
 * Answers the three frame-set operations from the manifest and the frame files alone, without
 * running a model. All three begin by loading the manifest, checking its id and digesting the
 * frames. Encoding then writes a JSON artifact beside the manifest under a name derived from a
 * cache key, describing composes a text from the analysed frames, and reranking orders frame
 * labels by how well their tags match the query. The cache key and the artifact text must be
 * reproducible, because a repeated encode finds its earlier file by the name and compares the
 * bytes.
 */
#include "media_worker/qwen_runtime.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json/dump.h"
#include "base/json/float_format.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "media_worker/core/output_root.h"
#include "media_worker/frame_analysis.h"
#include "storage/atomic_file.h"
#include "storage/file_io.h"

namespace zarvo::media_worker {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

// The word that opens every description: the runtime that composed it.
constexpr std::string_view kDescriberName = "Quorrel";

// The flag makes the dispatcher answer with the failed code and this message, not with the
// unsupported code.
QwenRuntimeError failure(std::string message) { return QwenRuntimeError{std::move(message), true}; }

std::expected<std::vector<ResolvedFrame>, QwenRuntimeError> prepare(std::string_view frame_set_id,
                                                                    std::string_view manifest_path) {
  auto manifest = read_manifest(manifest_path);
  if (!manifest) return std::unexpected(manifest.error());
  // The id in the manifest is optional: an absent one is accepted, a different one is an error.
  // The check comes before resolve_frames, so a wrong manifest costs no frame reads.
  if (manifest->frame_set_id && *manifest->frame_set_id != frame_set_id) {
    return std::unexpected(failure(
        fmt::format("frame set id mismatch: expected {}, found {}", frame_set_id, *manifest->frame_set_id)));
  }
  return resolve_frames(manifest->frames);
}

// Results keep the manifest's order. Each image is read from disk again here, since resolving
// keeps only digests and lengths.
std::vector<AnalyzedFrame> analyze_all(std::string_view frame_set_id, const std::vector<ResolvedFrame>& frames) {
  std::vector<AnalyzedFrame> analyzed;
  analyzed.reserve(frames.size());
  for (const ResolvedFrame& frame : frames) analyzed.push_back(analyze_frame(frame_set_id, frame));
  return analyzed;
}

template <typename T>
void append_le(std::string& out, T value) {
  // Shifting fixes the byte order whatever the host's own: the 64-bit value 258 is written as 02
  // 01 followed by six zero bytes. The cache key depends on this to be the same on every machine.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The artifact identifier becomes part of a file name beside the manifest; a
// separator or a dot name in it would put the file somewhere else.
bool is_single_path_component(std::string_view text) {
  // "set-1" passes, while "a/b", "..", and the empty string do not. A NUL is refused because
  // system calls would end the path there.
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

// The output has to be the same byte for byte for the same input, since encode_qwen_input compares
// it with the file on disk. The ordered JSON type keeps keys as inserted, so moving a line here
// changes the text and causes existing artifacts to be rewritten.
std::string artifact_text(std::string_view frame_set_id, std::string_view manifest_path, std::string_view model_id,
                          std::string_view processor_hash, std::string_view cache_key,
                          const std::vector<ResolvedFrame>& frames) {
  OrderedJson list = OrderedJson::array();
  for (const ResolvedFrame& f : frames) {
    OrderedJson frame;
    frame["index"] = f.index;
    frame["path"] = f.path;
    frame["sha256"] = f.sha256;
    frame["byteLength"] = f.byte_length;
    // A frame without a time gets an explicit null, so the key is present in every entry.
    frame["timestampSeconds"] = f.timestamp ? OrderedJson(*f.timestamp) : OrderedJson(nullptr);
    list.push_back(std::move(frame));
  }
  OrderedJson artifact;
  artifact["schemaVersion"] = std::string(kQwenEncodeSchemaVersion);
  artifact["frameSetId"] = std::string(frame_set_id);
  artifact["manifestPath"] = std::string(manifest_path);
  artifact["modelId"] = std::string(model_id);
  artifact["processorHash"] = std::string(processor_hash);
  artifact["cacheKey"] = std::string(cache_key);
  artifact["frameCount"] = static_cast<std::uint64_t>(frames.size());
  artifact["frames"] = std::move(list);
  return json::dump(artifact, 2);
}

std::string temporary_name(const fs::path& artifact_path) {
  std::string name = artifact_path.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) name = "qwen-artifact.json";
  // The random part gives each write a temporary name of its own, so two writers of one artifact
  // do not share a temporary file.
  return name + ".tmp." + base::uuid_v4_simple();
}

// Words separated by any Unicode white space.
std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (char32_t c : base::code_points(text)) {
    if (base::is_whitespace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // starts.
      current.clear();
    } else {
      base::append_utf8(current, c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string frame_sentence(const AnalyzedFrame& f) {
  const std::string time = f.timestamp ? json::fixed(*f.timestamp, 2) + "s" : "unknown time";
  const std::string size =
      f.width && f.height ? fmt::format("{}x{}", *f.width, *f.height) : std::string("unknown size");
  // A typical result is "set-1:0 at 1.50s (640x360 landscape, dark, 20480 bytes)". An image that
  // could not be decoded reads "unknown size unknown, unknown" there, with its byte count still
  // given.
  return fmt::format("{} at {} ({} {}, {}, {} bytes)", f.label, time, size, f.orientation, f.brightness,
                     f.byte_length);
}

}  // namespace

// Digests the schema version, the three request values and then each frame's path, file digest,
// length and time. The order of the updates is part of the key: changing it, or the schema
// version, gives new keys and so new artifact names. Frame order counts too, and so does the path,
// so the same pictures in another folder get another key.
std::string compute_cache_key(std::string_view frame_set_id, std::string_view model_id,
                              std::string_view processor_hash, const std::vector<ResolvedFrame>& frames) {
  base::Hasher hasher(base::HashAlgorithm::kSha256);
  hasher.update(kQwenEncodeSchemaVersion);
  hasher.update(frame_set_id);
  hasher.update(model_id);
  hasher.update(processor_hash);
  for (const ResolvedFrame& f : frames) {
    std::string bytes;
    append_le<std::uint64_t>(bytes, f.byte_length);
    // Times are rounded to whole milliseconds, so 1.5 and 1.5001 both become 1500.0 and give the
    // same key. The bits of that double are hashed, not an integer. A frame without a time adds
    // only its eight length bytes.
    if (f.timestamp) append_le<std::uint64_t>(bytes, std::bit_cast<std::uint64_t>(std::round(*f.timestamp * 1000.0)));
    hasher.update(f.path);
    hasher.update(f.sha256);
    hasher.update(bytes);
  }
  return hasher.finish_hex();
}

// Written through the held folder; the messages name it by its path.
std::expected<void, QwenRuntimeError> write_encode_artifact(const core::HeldFolder& folder, const std::string& name,
                                                            std::string_view bytes) {
  const fs::path artifact_path = folder.path() / name;
  const std::string temporary_entry = temporary_name(artifact_path);
  const fs::path temporary = folder.path() / temporary_entry;
  // The temporary entry lies in the same folder as the target, as a rename can replace a file in
  // one step only within one file system. Readers of the artifact see the old content or the new,
  // not a part of it.
  auto replaced = storage::replace_file_atomically(folder.entry(name), folder.entry(temporary_entry), bytes);
  if (replaced) return {};
  const std::string cause = replaced.error().error.message();
  // The step that failed picks the message. The first three name the temporary file; a failed
  // rename or folder sync is reported below against the artifact itself.
  switch (replaced.error().step) {
    case storage::AtomicWriteStep::kCreateTemp:
      return std::unexpected(
          failure(fmt::format("failed to create temporary qwen artifact {}: {}", temporary.string(), cause)));
    case storage::AtomicWriteStep::kWrite:
      return std::unexpected(
          failure(fmt::format("failed to write temporary qwen artifact {}: {}", temporary.string(), cause)));
    case storage::AtomicWriteStep::kSync:
      return std::unexpected(
          failure(fmt::format("failed to sync temporary qwen artifact {}: {}", temporary.string(), cause)));
    case storage::AtomicWriteStep::kRename:
    case storage::AtomicWriteStep::kSyncFolder:
      break;
  }
  return std::unexpected(
      failure(fmt::format("failed to install qwen artifact {}: {}", artifact_path.string(), cause)));
}

std::expected<QwenEncoded, QwenRuntimeError> encode_qwen_input(std::string_view frame_set_id,
                                                               std::string_view manifest_path,
                                                               std::string_view model_id,
                                                               std::string_view processor_hash) {
  // Frames are resolved before the id is checked as a file name, so an unreadable manifest is
  // reported ahead of an unusable id.
  auto frames = prepare(frame_set_id, manifest_path);
  if (!frames) return std::unexpected(frames.error());
  const std::string cache_key = compute_cache_key(frame_set_id, model_id, processor_hash, *frames);

  if (!is_single_path_component(frame_set_id)) {
    return std::unexpected(failure(fmt::format("frame set id is not a single path component: {}", frame_set_id)));
  }
  const fs::path dir = fs::path(std::string(manifest_path)).parent_path();
  const fs::path artifact_path =
      dir / fmt::format("{}.qwen-encode.{}.json", frame_set_id, cache_key.substr(0, 16));
  // The artifact goes beside the manifest, which the request names: only
  // below the output root, and written at the resolved place.
  // The folder is held from here on, so no folder swapped for a link on the
  // way can move the write.
  Result<core::ConfinedOutput> target = core::confine_output(artifact_path.native(), true);
  if (!target) {
    return std::unexpected(failure(
        fmt::format("failed to create qwen artifact dir {}: {}", dir.string(), target.error().message())));
  }
  const std::string bytes = artifact_text(frame_set_id, manifest_path, model_id, processor_hash, cache_key, *frames);
  // Anything but a regular file with these very bytes is replaced, when the
  // worker made it.
  Result<std::string> existing =
      storage::read_regular_file_bounded(target->folder.entry(target->name), bytes.size());
  // When the bytes already match, nothing is checked, written or marked, so repeating a request
  // leaves the file untouched.
  if (!existing || *existing != bytes) {
    // This must come before the write: once the file is replaced it is too late to find out that
    // it was not the worker's to replace.
    if (Status s = core::check_replaceable_output(target->folder, target->name); !s) {
      return std::unexpected(failure(
          fmt::format("failed to install qwen artifact {}: {}", artifact_path.string(), s.error().message())));
    }
    if (auto written = write_encode_artifact(target->folder, target->name, bytes); !written) {
      return std::unexpected(written.error());
    }
    // The mark is set after the write because the write puts a new file under the name. If marking
    // fails the request fails, although the artifact is already in place.
    if (Status s = core::mark_worker_output(target->folder, target->name); !s) {
      return std::unexpected(failure(
          fmt::format("failed to install qwen artifact {}: {}", artifact_path.string(), s.error().message())));
    }
  }
  // The path returned is the one built from the manifest path as the request spelled it, not the
  // resolved place of the held folder.
  return QwenEncoded{cache_key, base::from_utf8_lossy(artifact_path.string())};
}

std::expected<std::string, QwenRuntimeError> describe_frame_set(std::string_view frame_set_id,
                                                                std::string_view manifest_path,
                                                                std::string_view prompt,
                                                                std::string_view model_id,
                                                                std::string_view processor_hash) {
  auto frames = prepare(frame_set_id, manifest_path);
  if (!frames) return std::unexpected(frames.error());
  // Model id and processor hash have no influence on the analysis; they only enter the cache key
  // and the text.
  const std::vector<AnalyzedFrame> analyzed = analyze_all(frame_set_id, *frames);
  const std::string cache_key = compute_cache_key(frame_set_id, model_id, processor_hash, *frames);

  std::string text = fmt::format("{} Qwen frame-set summary for {}: {} frame(s)", kDescriberName, frame_set_id,
                                 analyzed.size());
  std::optional<double> first, last;
  for (const AnalyzedFrame& f : analyzed) {
    if (!f.timestamp) continue;
    // strong_order is a total order over doubles, placing -0.0 before 0.0, so the result does not
    // depend on the order of the frames. Times 4, 1.5, none and 9 give "spanning 1.50s to 9.00s".
    if (!first || std::strong_order(*f.timestamp, *first) < 0) first = f.timestamp;
    if (!last || std::strong_order(*f.timestamp, *last) > 0) last = f.timestamp;
  }
  // Both ends are set by the same first timed frame, so testing `first` is enough to read `last`.
  // A single timed frame spans from its time to the same time.
  if (first) text += fmt::format(" spanning {}s to {}s", json::fixed(*first, 2), json::fixed(*last, 2));
  text += fmt::format(". model_id={} processor_hash={} cache_key={}. ", model_id, processor_hash, cache_key);
  // Splitting and joining turns each run of white space, line breaks included, into one space. A
  // blank prompt leaves no words and its sentence is omitted.
  const std::vector<std::string> words = split_whitespace(prompt);
  if (!words.empty()) text += fmt::format("Prompt zarvo: {}. ", fmt::join(words, " "));
  std::vector<std::string> sentences;
  for (const AnalyzedFrame& f : analyzed) sentences.push_back(frame_sentence(f));
  text += "Frames: " + fmt::format("{}", fmt::join(sentences, "; "));
  return text;
}

// Ranks by tag matches alone; the model id and processor hash of the request are accepted but play
// no part in the order.
std::expected<std::vector<std::string>, QwenRuntimeError> rerank_frame_set(std::string_view frame_set_id,
                                                                           std::string_view manifest_path,
                                                                           std::string_view query,
                                                                           std::string_view /*model_id*/,
                                                                           std::string_view /*processor_hash*/) {
  auto frames = prepare(frame_set_id, manifest_path);
  if (!frames) return std::unexpected(frames.error());
  const std::vector<AnalyzedFrame> analyzed = analyze_all(frame_set_id, *frames);
  const std::vector<std::string> tokens = tokenize(query);
  struct Scored {
    std::uint64_t score;
    const AnalyzedFrame* frame;
  };
  std::vector<Scored> scored;
  // The entries point into `analyzed`, which must not be changed or go away before the labels are
  // copied out below.
  for (const AnalyzedFrame& f : analyzed) scored.push_back({score_frame(tokens, f), &f});
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    // Higher scores come first and ties keep manifest order: scores 2, 7, 7 for frames 0, 1, 2
    // give the order 1, 2, 0. With no usable query words all scores are 0 and the manifest order
    // is returned.
    if (a.score != b.score) return a.score > b.score;
    if (a.frame->index != b.frame->index) return a.frame->index < b.frame->index;
    return a.frame->label < b.frame->label;
  });
  std::vector<std::string> labels;
  // Frames that matched nothing are listed as well, at the end, so the reply holds one label for
  // each frame in the manifest.
  for (const Scored& s : scored) labels.push_back(s.frame->label);
  return labels;
}

}  // namespace zarvo::media_worker

/*
 * Loads a frame-set manifest from JSON and turns its entries into files that have been read,
 * measured and digested. Parsing accepts several spellings of a key but refuses two spellings of
 * the same field in one entry. Reading and resolving are separate steps, so a caller can check the
 * manifest's id before any frame file is opened. Every failure on the way carries the flag that
 * marks a failed run, not an unavailable runtime.
 */
#include "media_worker/frame_set_manifest.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/json/reader.h"
#include "base/unicode.h"
#include "storage/file_io.h"

namespace zarvo::media_worker {
namespace {

using Presence = json::ObjectReader::Presence;

QwenRuntimeError failure(std::string message) { return QwenRuntimeError{std::move(message), true}; }

// Reads one spelling of a field that has several; meeting a second spelling
// is a repeated key, named by the field's main spelling.
template <typename T>
void spelling(json::ObjectReader& r, std::string_view key, std::string_view main_key, bool& seen,
              std::optional<T>& out) {
  // The spellings of one field share a `seen` flag and an output. An entry with both "path" and
  // "artifactPath" therefore fails as a duplicate "path", whichever comes first. The flag is set
  // before the value is read, so it records the key, whatever its value.
  r.visit(
      key, Presence::kOptional,
      [&](json::ValueReader& v) -> json::ReadStatus {
        if (seen) return std::unexpected(v.custom_error(json::messages::duplicate_field(main_key)));
        seen = true;
        return v.read(out);
      },
      [] {});
}

}  // namespace

json::ReadStatus read_json(json::ValueReader& v, FrameSetManifestFrame& frame) {
  return v.read_record("FrameSetManifestFrame", frame, [](json::ObjectReader& r, FrameSetManifestFrame& f) {
    spelling(r, "path", "path", f.path_seen, f.path);
    spelling(r, "artifactPath", "path", f.path_seen, f.path);
    spelling(r, "artifact_path", "path", f.path_seen, f.path);
    // This is a field of its own, not a spelling of "timestampSeconds": an entry may hold both,
    // and resolve_frames chooses between them.
    r.optional("timestamp", f.timestamp);
    spelling(r, "timestampSeconds", "timestampSeconds", f.timestamp_seconds_seen, f.timestamp_seconds);
    spelling(r, "timestamp_seconds", "timestampSeconds", f.timestamp_seconds_seen, f.timestamp_seconds);
  });
}

Result<FrameSetManifest> parse_frame_set_manifest(std::string_view text) {
  return json::read_record<FrameSetManifest>(text, "FrameSetManifest", [](json::ObjectReader& r, FrameSetManifest& m) {
    r.optional("frameSetId", m.frame_set_id);
    // A manifest without "frames" parses well; it is resolve_frames that refuses the empty list.
    r.field_or("frames", m.frames, std::vector<FrameSetManifestFrame>{});
  });
}

std::expected<FrameSetManifest, QwenRuntimeError> read_manifest(std::string_view manifest_path) {
  Result<std::string> bytes = storage::read_regular_file_bounded(manifest_path, kMaxManifestBytes);
  if (!bytes) {
    return std::unexpected(
        failure(fmt::format("failed to read frame-set manifest {}: {}", manifest_path, bytes.error().message())));
  }
  Result<FrameSetManifest> manifest = parse_frame_set_manifest(*bytes);
  if (!manifest) {
    return std::unexpected(failure(
        fmt::format("failed to parse frame-set manifest {}: {}", manifest_path, manifest.error().message())));
  }
  return std::move(*manifest);
}

std::expected<std::vector<ResolvedFrame>, QwenRuntimeError> resolve_frames(
    const std::vector<FrameSetManifestFrame>& frames) {
  if (frames.empty()) return std::unexpected(failure("frame-set manifest does not contain frames"));
  // The count is checked before the loop, so an oversized list costs no file reads.
  if (frames.size() > kMaxManifestFrames) {
    return std::unexpected(failure(
        fmt::format("frame-set manifest lists {} frames, more than the {} a request may read", frames.size(),
                    kMaxManifestFrames)));
  }
  std::vector<ResolvedFrame> resolved;
  std::uint64_t total_bytes = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A missing path and one made only of white space end up alike as empty and get the same
    // error, which names the entry by its zero-based position.
    const std::string_view path = frames[i].path ? base::trim(*frames[i].path) : std::string_view();
    if (path.empty()) {
      return std::unexpected(failure(fmt::format("frame-set manifest frame[{}] is missing path", i)));
    }
    // Relative paths are taken from the worker's current directory.
    Result<std::string> bytes = storage::read_regular_file_bounded(path, kMaxFrameBytes);
    if (!bytes) {
      return std::unexpected(
          failure(fmt::format("failed to read frame artifact {}: {}", path, bytes.error().message())));
    }
    // Counted after the read, so a request reads at most one frame past the cap.
    total_bytes += bytes->size();
    // Exactly the cap is accepted: four frames of 64 MiB make 256 MiB and pass, and a fifth frame
    // of one byte fails. As each read is bounded, the sum stays far from overflow.
    if (total_bytes > kMaxRequestFrameBytes) {
      return std::unexpected(
          failure(fmt::format("frame-set frames hold more than the {} bytes a request may read (at frame[{}])",
                              kMaxRequestFrameBytes, i)));
    }
    ResolvedFrame frame;
    frame.index = i;
    frame.path = std::string(path);
    // Only the digest and the length outlive this pass of the loop. The contents are released
    // before the next frame is read, so memory holds one frame at a time.
    frame.sha256 = base::sha256_hex(*bytes);
    frame.byte_length = bytes->size();
    // The choice goes by presence, not value: a timestampSeconds of 0 still wins over a timestamp
    // of 7.
    frame.timestamp = frames[i].timestamp_seconds ? frames[i].timestamp_seconds : frames[i].timestamp;
    resolved.push_back(std::move(frame));
  }
  return resolved;
}

}  // namespace zarvo::media_worker

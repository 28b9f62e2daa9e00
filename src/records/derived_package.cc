/*
 * Turns a manifest's JSON into records, decides from them whether a package fits a run's options,
 * and finds the artifact files on disk. parse_derived_manifest fills the tree through the
 * read_json overloads; the two package_ checks then work on that data and the options alone,
 * without touching a file. The lookups of ResolvedDerivedIngestionPackage need artifact_root set
 * and go through artifact_path_if_available, so a file that is missing or of another size is
 * passed over. Task family names tie the parts together: requested_task_families has to spell them
 * as the manifest does.
 */
#include "records/derived_package.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/json/reader.h"

namespace zarvo::records {

json::ReadStatus read_json(json::ValueReader& reader, DerivedSourceMedia& out) {
  return reader.read_record("DerivedSourceMedia", out,
                            [](json::ObjectReader& r, DerivedSourceMedia& s) {
                              r.field("videoId", s.video_id);
                              r.optional("fileName", s.file_name);
                              r.field("sourceFingerprint", s.source_fingerprint);
                              r.field("originalSizeBytes", s.original_size_bytes);
                              r.optional("durationSeconds", s.duration_seconds);
                              r.optional("width", s.width);
                              r.optional("height", s.height);
                            });
}

json::ReadStatus read_json(json::ValueReader& reader, DerivedMoment& out) {
  return reader.read_record("DerivedMoment", out, [](json::ObjectReader& r, DerivedMoment& m) {
    r.field("momentId", m.moment_id);
    r.field("startSeconds", m.start_seconds);
    // Left out, the moment is open-ended, which package_covers_requested_range accepts only when
    // the request has no usable end.
    r.optional("endSeconds", m.end_seconds);
    r.field("taskFamilies", m.task_families);
  });
}

json::ReadStatus read_json(json::ValueReader& reader, DerivedArtifact& out) {
  return reader.read_record("DerivedArtifact", out, [](json::ObjectReader& r, DerivedArtifact& a) {
    r.field("artifactId", a.artifact_id);
    r.field("role", a.role);
    r.field("relativePath", a.relative_path);
    r.field("mediaType", a.media_type);
    r.field("taskFamilies", a.task_families);
    r.field("momentId", a.moment_id);
    r.field("startSeconds", a.start_seconds);
    r.optional("endSeconds", a.end_seconds);
    r.field("sizeBytes", a.size_bytes);
    r.field("sha256", a.sha256);
    r.optional("codec", a.codec);
    r.optional("profile", a.profile);
  });
}

json::ReadStatus read_json(json::ValueReader& reader, DerivedTaskBatch& out) {
  return reader.read_record("DerivedTaskBatch", out,
                            [](json::ObjectReader& r, DerivedTaskBatch& b) {
                              r.field("taskFamily", b.task_family);
                              r.field("modelFamily", b.model_family);
                              r.field("execution", b.execution);
                              r.field("momentIds", b.moment_ids);
                              r.field("artifactIds", b.artifact_ids);
                            });
}

Result<DerivedIngestionPackage> parse_derived_manifest(std::string_view text) {
  return json::read_record<DerivedIngestionPackage>(
      text, "DerivedIngestionPackage", [](json::ObjectReader& r, DerivedIngestionPackage& p) {
        r.field("packageVersion", p.package_version);
        r.field("packageId", p.package_id);
        r.field("createdAtMs", p.created_at_ms);
        r.field("source", p.source);
        r.field("moments", p.moments);
        // Artifact paths are kept as plain text here; safe_relative_path judges them when a file
        // is looked up.
        r.field("artifacts", p.artifacts);
        r.field("taskBatches", p.task_batches);
        r.field("cloudExecutableTaskFamilies", p.cloud_executable_task_families);
        r.field("deferredTaskFamilies", p.deferred_task_families);
        r.field("localReuseSupported", p.local_reuse_supported);
      });
}

std::optional<std::filesystem::path> safe_relative_path(std::string_view text) {
  if (text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) return std::nullopt;
  if (text.front() == '/') return std::nullopt;
  std::filesystem::path out;
  bool first = true;
  std::size_t start = 0;
  // The <= lets a trailing slash give one last empty part: "a//./b/" splits into "a", "", ".", "b"
  // and "", and yields a/b.
  while (start <= text.size()) {
    // With no slash left, find gives npos, so min makes the last part run to the end of the text.
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) {
      if (slash == text.size()) break;
      continue;
    }
    if (part == ".") {
      // first stays true until a name is taken, so "./a" is refused while "a/./b" becomes a/b.
      if (first) return std::nullopt;
      continue;
    }
    // Refused even where it would cancel out, as in "a/../b", so no result climbs above its root.
    if (part == "..") return std::nullopt;
    first = false;
    out /= std::string(part);
    if (slash == text.size()) break;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// These names are compared byte for byte with the manifest's taskFamilies, so a spelling changed
// here stops artifacts from matching.
std::set<std::string> requested_task_families(const IngestionOptions& options) {
  std::set<std::string> families;
  if (options.transcription) families.insert("transcription");
  if (options.scene_detection) families.insert("shotDetection");
  if (options.chapters) families.insert("chapters");
  if (options.scene_description) families.insert("sceneDescription");
  if (options.siglip) families.insert("visualSearch");
  if (options.audio_search) families.insert("soundSearch");
  if (options.face_detection) families.insert("faceDetection");
  if (options.long_video_enrichment) families.insert("longVideoEnrichment");
  if (options.auto_tag_speakers) families.insert("speakerTagging");
  if (options.rare_event_mode != RareEventMode::kOff) families.insert("rareEvents");
  return families;
}

namespace {

constexpr double kBoundaryTolerance = 0.01;

// A NaN on either side gives false, as the comparison fails.
bool within(double a, double b) { return std::fabs(a - b) <= kBoundaryTolerance; }

bool lists(const DerivedArtifact& artifact, std::string_view family) {
  return std::find(artifact.task_families.begin(), artifact.task_families.end(), family) !=
         artifact.task_families.end();
}

}  // namespace

bool package_covers_requested_range(const DerivedIngestionPackage& manifest,
                                    const IngestionOptions& options) {
  // A start below 0 counts as 0, so a range from -5 matches a moment that starts at 0.
  const double start = options.time_range ? std::max(options.time_range->start, 0.0) : 0.0;
  std::optional<double> end = options.time_range && options.time_range->end
                                  ? options.time_range->end
                                  : manifest.source.duration_seconds;
  if (end) {
    if (manifest.moments.empty()) return false;
    // An end that is infinite, NaN or not after the start falls through to the open-ended test: a
    // start of 40 in a 30 s source needs an open moment starting at 40.
    if (std::isfinite(*end) && *end > start) {
      return std::any_of(
          manifest.moments.begin(), manifest.moments.end(), [&](const DerivedMoment& m) {
            // Both boundaries must match; containing the range is not enough. For 10 to 20 s, a
            // moment of 10.005 to 19.995 passes and one of 0 to 60 does not.
            return within(m.start_seconds, start) && m.end_seconds && within(*m.end_seconds, *end);
          });
    }
  }
  return std::any_of(manifest.moments.begin(), manifest.moments.end(), [&](const DerivedMoment& m) {
    return within(m.start_seconds, start) && !m.end_seconds;
  });
}

bool package_has_reusable_artifact_for_requested_tasks(
    const std::vector<DerivedArtifact>& artifacts, const IngestionOptions& options) {
  for (const std::string& family : requested_task_families(options)) {
    const char* role = nullptr;
    if (family == "transcription" || family == "soundSearch") role = "audio_segment";
    if (family == "visualSearch") role = "visual_frame";
    // Families with neither role, such as "chapters", never count towards reuse.
    if (!role) continue;
    const bool found =
        std::any_of(artifacts.begin(), artifacts.end(),
                    [&](const DerivedArtifact& a) { return a.role == role && lists(a, family); });
    // One match settles it: with transcription and siglip on, a frame for "visualSearch" is enough
    // even without an audio segment. True therefore does not mean that every requested task is
    // served.
    if (found) return true;
  }
  return false;
}

std::optional<std::filesystem::path> ResolvedDerivedIngestionPackage::artifact_path_if_available(
    const DerivedArtifact& artifact) const {
  auto relative = safe_relative_path(artifact.relative_path);
  if (!relative) return std::nullopt;
  std::filesystem::path path = artifact_root / *relative;
  std::error_code ec;
  // Passing ec turns a failed lookup into none instead of an exception.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  // On failure file_size returns the largest value, so ec is tested first. A negative manifest
  // size expects 0 and matches only an empty file.
  if (ec || size != artifact.expected_size()) return std::nullopt;
  return path;
}

std::optional<ResolvedDerivedArtifact> ResolvedDerivedIngestionPackage::audio_artifact_for_task(
    std::string_view family) const {
  // Manifest order decides: a candidate whose file is unavailable is skipped and the next one
  // tried. The result holds a copy of the artifact, so it can outlive the package.
  for (const DerivedArtifact& artifact : manifest.artifacts) {
    if (artifact.role != "audio_segment" || !lists(artifact, family)) continue;
    if (auto path = artifact_path_if_available(artifact)) {
      return ResolvedDerivedArtifact{artifact, std::move(*path)};
    }
  }
  return std::nullopt;
}

std::vector<ResolvedDerivedArtifact>
ResolvedDerivedIngestionPackage::visual_frame_artifacts_for_task(std::string_view family) const {
  std::vector<ResolvedDerivedArtifact> out;
  // Unavailable frames are dropped without a word, so the result can be shorter than the
  // manifest's list. The disk is asked anew on each call.
  for (const DerivedArtifact& artifact : manifest.artifacts) {
    if (artifact.role != "visual_frame" || !lists(artifact, family)) continue;
    if (auto path = artifact_path_if_available(artifact)) {
      out.push_back(ResolvedDerivedArtifact{artifact, std::move(*path)});
    }
  }
  return out;
}

bool ResolvedDerivedIngestionPackage::has_visual_frames_for_task(std::string_view family) const {
  // Builds the whole list, so each frame listed for the family is checked on disk even when the
  // first would do.
  return !visual_frame_artifacts_for_task(family).empty();
}

}  // namespace zarvo::records

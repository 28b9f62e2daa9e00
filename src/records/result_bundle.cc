/*
 * Packs the outputs of an ingestion run into a versioned bundle and unpacks such a bundle into
 * fresh outputs. Packing copies every payload field while holding the guards, then adds the job,
 * media, fingerprint, options and provenance. Unpacking checks the version first and moves the
 * payload alone into new outputs. The two functions mirror each other field by field, so a new
 * output needs a line in both or it is lost on the way.
 */
#include "records/result_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/time.h"
#include "base/uuid.h"
#include "platform/host.h"

namespace zarvo::records {
namespace {

constexpr std::string_view kWorkerVersion = "0.1.0";

// Writes the lowest width bytes of value, least significant first, so the bytes do not depend on
// the host's byte order. With width 8, 258 becomes 02 01 followed by six zero bytes. T should be
// unsigned and at least width bytes wide.
template <typename T>
void append_le(std::vector<std::uint8_t>& out, T value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    value >>= 8;
  }
}

}  // namespace

MediaLocator MediaLocator::from_local_path(std::string_view path) {
  MediaLocator locator;
  locator.path = std::string(path);
  struct stat st {};
  // A path that cannot be examined is not an error: the locator keeps the path and size_bytes
  // stays at its default.
  if (::stat(locator.path.c_str(), &st) == 0) locator.size_bytes = static_cast<std::uint64_t>(st.st_size);
  return locator;
}

WorkerProvenance WorkerProvenance::local(std::string_view executor) {
  WorkerProvenance p;
  // The process id alone can be reused, so a random UUID is added. Each call makes a new id, even
  // within one process; call once and keep the result if several bundles should share a worker.
  p.worker_id = fmt::format("zarvo-{}-{}", ::getpid(), base::uuid_v4());
  p.executor = std::string(executor);
  p.worker_version = std::string(kWorkerVersion);
  p.os = std::string(platform::host_os());
  p.arch = std::string(platform::host_arch());
  // This is the moment the provenance is made, not the moment a bundle is filled from it.
  p.produced_at_ms = base::now_ms_i64();
  return p;
}

// Hashes size and modification time, never the content, so it stays cheap for large videos. A
// rewrite that keeps both gives the same fingerprint, while touching an unchanged file gives a new
// one. Returns nullopt when the file cannot be examined.
std::optional<std::string> local_file_fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  append_le(bytes, static_cast<std::uint64_t>(st.st_size), 8);
  // A time before 1970 is left out, so the hash then covers the 8 size bytes instead of 24.
  if (st.st_mtim.tv_sec >= 0) {
    // Widening before the multiplication keeps large second counts from overflowing 64 bits. One
    // second and 5 ns gives 1000000005, stored as 05 ca 9a 3b and twelve zero bytes.
    unsigned __int128 nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                              static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    append_le(bytes, nanos, 16);
  }
  return base::sha256_hex(std::span<const std::uint8_t>(bytes));
}

IngestionResultBundle IngestionResultBundle::from_outputs_for_worker(
    WorkerProvenance provenance, std::optional<std::string> job_id, std::string_view video_id,
    std::string_view media_path, const IngestionOptions& options, IngestionOutputs& o) {
  IngestionResultBundle bundle;
  IngestionResultPayload& p = bundle.payload;
  {
    // Every guard stays alive until the end of this block.
    auto g1 = o.metadata.read();
    // Values are copied, not moved, so the run's outputs stay usable afterwards. Since earlier
    // guards are still held while later ones are taken, the payload is one consistent picture;
    // scoping each guard to its own line would let a writer change scenes between two copies. Keep
    // the order of acquisition fixed when adding a field.
    p.metadata = g1.value;
    auto g2 = o.scenes.lock();
    p.scenes = g2.value;
    auto g3 = o.chapters.lock();
    p.chapters = g3.value;
    auto g4 = o.long_video_chunk_summaries.lock();
    p.long_video_chunk_summaries = g4.value;
    auto g5 = o.long_video_event_anchors.lock();
    p.long_video_event_anchors = g5.value;
    auto g6 = o.transcription.read();
    p.transcription = g6.value;
    auto g7 = o.transcription_segments.lock();
    p.transcription_segments = g7.value;
    auto g8 = o.thumbnail_description.read();
    p.thumbnail_description = g8.value;
    auto g9 = o.summary.read();
    p.summary = g9.value;
    auto g10 = o.visual_prefilter_summary.read();
    p.visual_prefilter_summary = g10.value;
    auto g11 = o.visual_moment_prescan.read();
    p.visual_moment_prescan = g11.value;
    auto g12 = o.visual_moment_candidates.lock();
    p.visual_moment_candidates = g12.value;
    auto g13 = o.rare_event_summary.read();
    p.rare_event_summary = g13.value;
    auto g14 = o.rare_events.lock();
    p.rare_events = g14.value;
    auto g15 = o.moment_atlas.read();
    p.moment_atlas = g15.value;
    auto g15b = o.moment_scene_boundaries.read();
    p.moment_scene_boundaries = g15b.value;
    auto g16 = o.scene_map.read();
    p.scene_map = g16.value;
    auto g17 = o.summary_embedding.read();
    p.summary_embedding = g17.value;
    auto g18 = o.siglip_embeddings.lock();
    p.siglip_embeddings = g18.value;
    auto g19 = o.siglip_empty_reason.read();
    p.siglip_empty_reason = g19.value;
    auto g20 = o.clap_embeddings.lock();
    p.clap_embeddings = g20.value;
    auto g21 = o.thumbnail_path.read();
    p.thumbnail_path = g21.value;
    auto g22 = o.candidate_thumbnails.lock();
    p.candidate_thumbnails = g22.value;
    auto g23 = o.chapter_thumbnails.lock();
    p.chapter_thumbnails = g23.value;
    auto g24 = o.face_appearances.lock();
    p.face_appearances = g24.value;
    auto g25 = o.object_enrichment_jobs.lock();
    p.object_enrichment_jobs = g25.value;
    auto g26 = o.speech_activity.read();
    p.speech_activity = g26.value;
    auto g27 = o.proxy_path.read();
    p.proxy_path = g27.value;
    auto g28 = o.proxy_size_bytes.read();
    p.proxy_size_bytes = g28.value;
  }
  // The guards are released by now, so the file system calls below do not hold up steps that want
  // the outputs.
  bundle.job_id = std::move(job_id);
  bundle.video_id = std::string(video_id);
  bundle.media = MediaLocator::from_local_path(media_path);
  bundle.source_fingerprint = local_file_fingerprint(std::filesystem::path(media_path));
  bundle.options = options;
  bundle.provenance = std::move(provenance);
  bundle.version = kResultBundleVersion;
  return bundle;
}

Result<std::shared_ptr<IngestionOutputs>> IngestionResultBundle::into_outputs(
    IngestionResultBundle bundle) {
  // Checked before anything is moved or created, so a bundle of another version yields an error
  // and never half-filled outputs. The match is exact: older versions are refused as well as newer
  // ones.
  if (bundle.version != kResultBundleVersion) {
    return make_errorf(ErrorKind::kInvalidInput, "Unsupported ingestion result bundle version {}",
                       bundle.version);
  }
  auto out = IngestionOutputs::create();
  IngestionOutputs& o = *out;
  IngestionResultPayload& p = bundle.payload;
  // The bundle was passed by value, so its payload can be moved out. Fields copied through read()
  // when packing are restored with set, those copied through lock() with replace. Job id, video
  // id, options and provenance are not carried over; a caller that needs them must take them from
  // the bundle beforehand.
  o.metadata.set(std::move(p.metadata));
  o.scenes.replace(std::move(p.scenes));
  o.chapters.replace(std::move(p.chapters));
  o.long_video_chunk_summaries.replace(std::move(p.long_video_chunk_summaries));
  o.long_video_event_anchors.replace(std::move(p.long_video_event_anchors));
  o.transcription.set(std::move(p.transcription));
  o.transcription_segments.replace(std::move(p.transcription_segments));
  o.thumbnail_description.set(std::move(p.thumbnail_description));
  o.summary.set(std::move(p.summary));
  o.visual_prefilter_summary.set(std::move(p.visual_prefilter_summary));
  o.visual_moment_prescan.set(std::move(p.visual_moment_prescan));
  o.visual_moment_candidates.replace(std::move(p.visual_moment_candidates));
  o.rare_event_summary.set(std::move(p.rare_event_summary));
  o.rare_events.replace(std::move(p.rare_events));
  o.moment_atlas.set(std::move(p.moment_atlas));
  o.moment_scene_boundaries.set(std::move(p.moment_scene_boundaries));
  o.scene_map.set(std::move(p.scene_map));
  o.summary_embedding.set(std::move(p.summary_embedding));
  o.siglip_embeddings.replace(std::move(p.siglip_embeddings));
  o.siglip_empty_reason.set(std::move(p.siglip_empty_reason));
  o.clap_embeddings.replace(std::move(p.clap_embeddings));
  o.thumbnail_path.set(std::move(p.thumbnail_path));
  o.candidate_thumbnails.replace(std::move(p.candidate_thumbnails));
  o.chapter_thumbnails.replace(std::move(p.chapter_thumbnails));
  o.face_appearances.replace(std::move(p.face_appearances));
  o.object_enrichment_jobs.replace(std::move(p.object_enrichment_jobs));
  o.speech_activity.set(std::move(p.speech_activity));
  o.proxy_path.set(std::move(p.proxy_path));
  o.proxy_size_bytes.set(std::move(p.proxy_size_bytes));
  return out;
}

}  // namespace zarvo::records

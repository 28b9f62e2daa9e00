/*
 * Groups face embeddings into clusters one face at a time, by cosine distance to a running mean
 * direction, and stores the whole list after each face. Opening an engine first loads the binary
 * archive, or converts the older JSON list when no archive exists. add_face then tests the
 * embedding against the centroids, within a radius that depends on face quality and cluster
 * spread, joins or starts a cluster, and calls save_clusters. The list and the damaged-archive
 * flag share one mutex, which is released between the update and the save.
 */
#include "perception/face_clustering.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "base/float_order.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "base/time.h"
#include "base/uuid.h"
#include "perception/onnx_model.h"
#include "platform/shell/app_handle.h"
#include "storage/archive_view.h"
#include "storage/file_io.h"
#include "storage/workspace_paths.h"

namespace zarvo::perception {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "app_lib::zarvo_engine::clustering";
// A cluster's fields end at byte 60, and the padding to 64 keeps the 8-byte integers of the next
// record aligned. A member is two 8-byte text slots and a double, 24 bytes in all.
constexpr std::size_t kClusterRecord = 64;
constexpr std::size_t kMemberRecord = 24;
// What the spread formula in acceptance_radius gives for a sum of 0.05 and a divisor of 1; used
// for one-member clusters, where the real divisor, member_count - 1, would be zero.
constexpr float kSingletonSpread = 0.1118034f;  // 0.5 * sqrt(0.05)
constexpr float kMinRadius = 0.22f;
constexpr float kAmbiguityMargin = 0.03f;

}  // namespace

// --- JSON -----------------------------------------------------------------

nlohmann::ordered_json cluster_update_json(const ClusterUpdate& update) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // payload.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["cluster_id"] = update.cluster_id;
  out["event"] = update.event;
  out["size"] = update.size;
  if (update.recent_member) {
    nlohmann::ordered_json member = nlohmann::ordered_json::object();
    member["face_id"] = update.recent_member->face_id;
    member["source_path"] = update.recent_member->source_path;
    member["timestamp"] = update.recent_member->timestamp;
    out["recent_member"] = std::move(member);
  } else {
    out["recent_member"] = nullptr;
  }
  return out;
}

json::ReadStatus read_json(json::ValueReader& v, ClusterMember& out) {
  return v.read_record("ClusterMember", out, [](json::ObjectReader& r, ClusterMember& m) {
    r.field("face_id", m.face_id);
    r.field("source_path", m.source_path);
    r.field("timestamp", m.timestamp);
  });
}

json::ReadStatus read_json(json::ValueReader& v, FaceCluster& out) {
  return v.read_record("FaceCluster", out, [](json::ObjectReader& r, FaceCluster& c) {
    r.field("id", c.id);
    r.optional("name", c.name);
    r.field("centroid", c.centroid);
    r.field("member_count", c.member_count);
    r.field("members", c.members);
    r.field("created_at", c.created_at);
    r.field("last_updated_at", c.last_updated_at);
    r.field("sum_sq_dist", c.sum_sq_dist);
  });
}

Result<std::vector<FaceCluster>> parse_legacy_clusters(std::string_view text) {
  return json::from_str<std::vector<FaceCluster>>(text);
}

// --- archive --------------------------------------------------------------

Status serialize_archive(storage::ArchiveSerializer& s, const std::vector<FaceCluster>& clusters) {
  // Where one cluster's variable-length data was written. The fixed-size records that refer to it
  // come in a second pass, so the slots are kept until then, in the order of the cluster list.
  struct Written {
    storage::TextSlot id, name;
    storage::ListSlot centroid, members;
  };
  std::vector<Written> written;
  written.reserve(clusters.size());
  for (const FaceCluster& c : clusters) {
    Written w;
    ZARVO_ASSIGN_OR_RETURN(w.id, s.write_text(c.id));
    ZARVO_ASSIGN_OR_RETURN(w.name, s.write_text(c.name.value_or("")));
    ZARVO_ASSIGN_OR_RETURN(w.centroid, s.write_scalars(std::span<const float>(c.centroid)));
    std::vector<std::pair<storage::TextSlot, storage::TextSlot>> texts;
    for (const ClusterMember& m : c.members) {
      ZARVO_ASSIGN_OR_RETURN(storage::TextSlot face, s.write_text(m.face_id));
      ZARVO_ASSIGN_OR_RETURN(storage::TextSlot source, s.write_text(m.source_path));
      texts.emplace_back(face, source);
    }
    ZARVO_ASSIGN_OR_RETURN(w.members, s.reserve_records(c.members.size(), kMemberRecord, 8));
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      const std::size_t at = w.members.position + i * kMemberRecord;
      ZARVO_TRY(s.put_text(at, texts[i].first));
      ZARVO_TRY(s.put_text(at + 8, texts[i].second));
      s.put<double>(at + 16, c.members[i].timestamp);
    }
    written.push_back(w);
  }
  ZARVO_ASSIGN_OR_RETURN(storage::ListSlot records,
                         s.reserve_records(clusters.size(), kClusterRecord, 8));
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const FaceCluster& c = clusters[i];
    // read_cluster_archive repeats the offsets below by hand, so a field can move only if both
    // functions change together. With records starting at 4096, cluster 2 begins at 4096 + 128 =
    // 4224 and its member_count lies at 4264.
    const std::size_t at = records.position + i * kClusterRecord;
    ZARVO_TRY(s.put_text(at, written[i].id));
    ZARVO_TRY(s.put_list(at + 8, written[i].centroid));
    ZARVO_TRY(s.put_list(at + 16, written[i].members));
    s.put<std::uint64_t>(at + 24, c.created_at);
    s.put<std::uint64_t>(at + 32, c.last_updated_at);
    s.put<std::uint32_t>(at + 40, c.member_count);
    s.put<float>(at + 44, c.sum_sq_dist);
    // This tag alone says whether a name exists: the reader looks at offset 52 only when it is
    // set.
    s.put<std::uint8_t>(at + 48, c.name ? 1 : 0);
    if (c.name) ZARVO_TRY(s.put_text(at + 52, written[i].name));
  }
  return s.write_root_list(records);
}

Result<std::vector<FaceCluster>> read_cluster_archive(std::span<const std::byte> bytes) {
  ZARVO_ASSIGN_OR_RETURN(storage::ArchiveView view, storage::ArchiveView::open(bytes));
  ZARVO_ASSIGN_OR_RETURN(storage::ListView records, view.root_list(kClusterRecord, 8));
  std::vector<FaceCluster> clusters;
  for (std::uint32_t i = 0; i < records.count; ++i) {
    // The index is widened before the multiplication; in 32 bits, 67108864 * 64 would wrap to 0.
    const std::size_t at = records.position + std::size_t{i} * kClusterRecord;
    FaceCluster c;
    ZARVO_ASSIGN_OR_RETURN(std::string_view id, view.text_at(at));
    // The assignment copies the characters out of the view. That is needed because load drops the
    // underlying buffer as soon as this function returns.
    c.id = id;
    ZARVO_ASSIGN_OR_RETURN(storage::ListView centroid, view.list_at(at + 8, sizeof(float), alignof(float)));
    c.centroid.resize(centroid.count);
    for (std::uint32_t k = 0; k < centroid.count; ++k) {
      ZARVO_ASSIGN_OR_RETURN(c.centroid[k], view.get<float>(centroid.position + k * sizeof(float)));
    }
    ZARVO_ASSIGN_OR_RETURN(storage::ListView members, view.list_at(at + 16, kMemberRecord, 8));
    for (std::uint32_t k = 0; k < members.count; ++k) {
      const std::size_t m = members.position + std::size_t{k} * kMemberRecord;
      ClusterMember member;
      ZARVO_ASSIGN_OR_RETURN(std::string_view face, view.text_at(m));
      ZARVO_ASSIGN_OR_RETURN(std::string_view source, view.text_at(m + 8));
      member.face_id = face;
      member.source_path = source;
      ZARVO_ASSIGN_OR_RETURN(member.timestamp, view.get<double>(m + 16));
      c.members.push_back(std::move(member));
    }
    ZARVO_ASSIGN_OR_RETURN(c.created_at, view.get<std::uint64_t>(at + 24));
    ZARVO_ASSIGN_OR_RETURN(c.last_updated_at, view.get<std::uint64_t>(at + 32));
    ZARVO_ASSIGN_OR_RETURN(c.member_count, view.get<std::uint32_t>(at + 40));
    ZARVO_ASSIGN_OR_RETURN(c.sum_sq_dist, view.get<float>(at + 44));
    ZARVO_ASSIGN_OR_RETURN(bool has_name, view.tag_at(at + 48));
    if (has_name) {
      ZARVO_ASSIGN_OR_RETURN(std::string_view name, view.text_at(at + 52));
      c.name = std::string(name);
    }
    clusters.push_back(std::move(c));
  }
  return clusters;
}

// --- matching -------------------------------------------------------------

float cluster_threshold(std::optional<float> quality) {
  // A missing quality takes the ramp at 0.5: c = 0.4, so the threshold is 0.04 - 0.05 + 0.72 =
  // 0.71.
  const float q = quality.value_or(0.5f);
  if (q >= 0.8f) return 0.77f;
  if (q <= 0.3f) return 0.67f;
  // Not-a-number fails both comparisons above, fmax turns it into 0 here, and the threshold comes
  // out as 0.67.
  const float c = std::fmin(1.0f, std::fmax(0.0f, (q - 0.3f) * 2.0f));
  const float t = c * 0.1f - 0.05f + 0.72f;
  return std::fmin(0.8f, std::fmax(0.45f, t));
}

float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  // A similarity of 0 means a distance of 1, far beyond the largest radius add_face can arrive at
  // (0.33), so such vectors match no cluster.
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  // Rounding can carry the quotient for parallel vectors slightly past 1; the clamp keeps the
  // distance 1 - similarity from going negative.
  return std::clamp(dot / (std::sqrt(na) * std::sqrt(nb)), -1.0f, 1.0f);
}

float acceptance_radius(const FaceCluster& cluster, float threshold) {
  const float spread =
      cluster.member_count >= 2
          ? 0.5f * std::sqrt(cluster.sum_sq_dist / static_cast<float>(cluster.member_count - 1))
          : kSingletonSpread;
  const float limit = 1.0f - threshold;
  // Tight clusters get less than the limit, loose ones are capped at it. At threshold 0.71 the
  // limit is 0.29: 21 members with a sum of 0.25 have spread 0.056 and radius 0.232 + 0.056 =
  // 0.288, while a single member's 0.232 + 0.112 is cut to 0.29.
  return std::fmax(kMinRadius, std::fmin(limit, limit * 0.8f + spread));
}

// --- engine ---------------------------------------------------------------

Result<std::unique_ptr<ClusteringEngine>> ClusteringEngine::create(
    const platform::shell::AppHandle& app, ClusteringOptions options) {
  auto workspace = storage::active_workspace_root(app);
  if (workspace) return open_in(*workspace, std::move(options));
  ZARVO_WARN(kLogTarget, "No workspace folder for face clusters, using the app data folder: {}",
             workspace.error().message());
  auto data_dir = app.app_data_dir();
  if (!data_dir) {
    return make_errorf(ErrorKind::kUnavailable,
                       "ClusteringEngine requires workspace root or app_data_dir in release builds: {}",
                       data_dir.error().message());
  }
  return open_in(*data_dir, std::move(options));
}

std::unique_ptr<ClusteringEngine> ClusteringEngine::open_in(const fs::path& dir,
                                                            ClusteringOptions options) {
  // The constructor is private, out of reach of std::make_unique, hence the plain new. Load
  // problems are reported as text and still leave a usable engine.
  std::unique_ptr<ClusteringEngine> engine(
      new ClusteringEngine(dir / kFaceClusterArchiveName, std::move(options)));
  engine->load();
  return engine;
}

std::uint64_t ClusteringEngine::now() const {
  if (options_.now) return options_.now();
  return static_cast<std::uint64_t>(base::current_epoch_secs());
}

void ClusteringEngine::load() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  const fs::path legacy = path_.parent_path() / kLegacyFaceClusterFileName;
  // An existing archive settles the source: even when it cannot be read, the JSON file is not
  // consulted and the list starts empty.
  if (fs::exists(path_, ec)) {
    console_line(options_.out, fmt::format("Loading face clusters from {}", path_.string()));
    auto loaded = [&]() -> Result<std::vector<FaceCluster>> {
      ZARVO_ASSIGN_OR_RETURN(std::string bytes, storage::read_whole_file(path_));
      // A std::string does not promise the 8-byte alignment the records are laid out for, so the
      // bytes move to an aligned buffer. memcpy is skipped for an empty file because it may not be
      // given a null pointer even for zero bytes.
      storage::AlignedBuffer aligned(bytes.size());
      if (!bytes.empty()) std::memcpy(aligned.data(), bytes.data(), bytes.size());
      return read_cluster_archive(aligned);
    }();
    if (loaded) {
      clusters_ = std::move(*loaded);
    } else {
      console_line(options_.out,
                   fmt::format("Failed to load rkyv clusters: {}", loaded.error().message()));
      archive_damaged_ = true;
    }
    return;
  }
  if (!fs::exists(legacy, ec)) return;
  console_line(options_.out, "Migrating face clusters from JSON to RKYV...");
  auto text = storage::read_whole_file(legacy);
  if (!text) {
    ZARVO_WARN(kLogTarget, "Cannot read {}: {}", legacy.string(), text.error().message());
    // Returning before the save leaves no archive behind, so the next start tries the JSON file
    // again.
    return;
  }
  auto parsed = parse_legacy_clusters(*text);
  if (!parsed) {
    ZARVO_WARN(kLogTarget, "Cannot parse {}: {}", legacy.string(), parsed.error().message());
  }
  clusters_ = parsed ? std::move(*parsed) : std::vector<FaceCluster>{};
  if (auto saved = storage::save_to_archive(path_, clusters_); !saved) {
    console_line(options_.out, fmt::format("Failed to migrate to rkyv: {}", saved.error().message()));
  }
}

FaceAssignment ClusteringEngine::add_face(std::vector<float> embedding, const std::string& source_path,
                                          const std::string& face_id, double timestamp,
                                          std::optional<float> quality) {
  ClusterMember member{face_id, source_path, timestamp};
  FaceAssignment result;
  {
    // Matching and updating happen under one lock, so the chosen index stays valid. The block must
    // close before save_clusters, which takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    const float threshold = cluster_threshold(quality);
    struct Candidate {
      std::size_t index;
      float similarity;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < clusters_.size(); ++i) {
      const float s = cosine_similarity(embedding, clusters_[i].centroid);
      const float d = 1.0f - s;
      // Each cluster is judged by its own radius, so a tight cluster can refuse a face that a
      // looser, more distant one accepts.
      if (d <= acceptance_radius(clusters_[i], threshold)) candidates.push_back({i, 1.0f - d});
    }
    // Most similar first; on a tie the stable sort leaves the older cluster in front.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                       return base::compare_descending_nan_last(a.similarity, b.similarity) < 0;
                     });
    bool join = !candidates.empty();
    if (candidates.size() >= 2) {
      const Candidate& best = candidates[0];
      const Candidate& second = candidates[1];
      // A face almost equally close to two established clusters joins neither and starts its own:
      // 0.80 against 0.78 is a gap of 0.02, below the margin. If either has a single member, the
      // best match is joined regardless of the gap.
      const bool ambiguous = best.similarity - second.similarity < kAmbiguityMargin &&
                             clusters_[best.index].member_count > 1 &&
                             clusters_[second.index].member_count > 1;
      join = !ambiguous;
    }
    if (join) {
      FaceCluster& c = clusters_[candidates[0].index];
      const float s = candidates[0].similarity;
      // Uses the distance to the centroid as it was before this face shifts it.
      c.sum_sq_dist += (1.0f - s) * (1.0f - s);
      // The old count weights the mean, so member_count is raised only afterwards. With n = 3, a
      // component of 0.2 and a new value of 0.6 give (0.6 + 0.6) / 4 = 0.3.
      const float n = static_cast<float>(c.member_count);
      const std::size_t len = std::min(embedding.size(), c.centroid.size());
      for (std::size_t i = 0; i < len; ++i) c.centroid[i] = (c.centroid[i] * n + embedding[i]) / (n + 1.0f);
      float sq = 0.0f;
      for (float v : c.centroid) sq += v * v;
      // Averaging different directions shortens the vector. Without rescaling, the centroid would
      // weigh too little against the next unit-length embedding.
      if (sq > 0.0f) {
        const float norm = std::sqrt(sq);
        for (float& v : c.centroid) v /= norm;
      }
      c.member_count += 1;
      c.members.push_back(member);
      c.last_updated_at = now();
      result = {c.id, {c.id, "updated", member, c.member_count}};
    } else {
      FaceCluster c;
      c.id = base::uuid_v4();
      c.centroid = std::move(embedding);
      c.members = {member};
      c.member_count = 1;
      c.created_at = now();
      c.last_updated_at = now();
      c.sum_sq_dist = 0.05f;
      // Must come before the push_back below, which moves c away.
      result = {c.id, {c.id, "created", member, 1}};
      clusters_.push_back(std::move(c));
    }
  }
  save_clusters();
  return result;
}

void ClusteringEngine::save_clusters() {
  std::lock_guard lock(mu_);
  if (archive_damaged_) {
    // Keep what could not be read for inspection instead of overwriting it.
    fs::path aside = path_;
    aside += fmt::format(".damaged-{}", base::now_ms_i64());
    std::error_code ec;
    fs::rename(path_, aside, ec);
    std::error_code exists_ec;
    // If the file is still in place after a failed rename, nothing is written and the flag stays
    // set, so the next save tries again. If the file has vanished there is nothing to keep and the
    // save goes ahead.
    if (ec && fs::exists(path_, exists_ec)) {
      console_line(options_.out, fmt::format("Failed to save face clusters to rkyv: cannot move the "
                                             "damaged archive aside: {}",
                                             ec.message()));
      return;
    }
    ZARVO_WARN(kLogTarget, "Moved the unreadable face cluster archive to {}", aside.string());
    if (auto synced = storage::sync_directory(path_.parent_path()); !synced) {
      ZARVO_WARN(kLogTarget, "Cannot sync {}: {}", path_.parent_path().string(), synced.error().message());
    }
    archive_damaged_ = false;
  }
  if (auto saved = storage::save_to_archive(path_, clusters_); !saved) {
    console_line(options_.out,
                 fmt::format("Failed to save face clusters to rkyv: {}", saved.error().message()));
  }
}

std::vector<FaceCluster> ClusteringEngine::clusters() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so the caller can read it freely but does not see later
  // changes.
  return clusters_;
}

}  // namespace zarvo::perception

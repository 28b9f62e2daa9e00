// ClusteringEngine: groups face embeddings online, one face at a time, into
// clusters of the same person, and keeps the clusters in an archive file in
// the active workspace so they survive restarts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/archive_writer.h"

namespace zarvo::platform::shell {
class AppHandle;
}

namespace zarvo::perception {

inline constexpr std::string_view kFaceClusterArchiveName = "face_clusters.rkyv";
inline constexpr std::string_view kLegacyFaceClusterFileName = "face_clusters.json";

struct ClusterMember {
  std::string face_id;
  std::string source_path;
  double timestamp = 0.0;  // the face's time in its video, as the caller gave it
  friend bool operator==(const ClusterMember&, const ClusterMember&) = default;
};

struct FaceCluster {
  std::string id;  // lower-case hyphenated UUID v4
  std::optional<std::string> name;
  std::vector<float> centroid;  // unit-length mean direction (first embedding as given)
  std::uint32_t member_count = 0;
  std::vector<ClusterMember> members;
  std::uint64_t created_at = 0;  // Unix seconds
  std::uint64_t last_updated_at = 0;
  float sum_sq_dist = 0.05f;
  friend bool operator==(const FaceCluster&, const FaceCluster&) = default;
};

struct ClusterUpdate {
  std::string cluster_id;
  std::string event;  // "created" or "updated"
  std::optional<ClusterMember> recent_member;
  std::size_t size = 0;
};

// {"cluster_id", "event", "size", "recent_member"} in that order, null for a
// missing member: the "face-cluster-update" payload.
nlohmann::ordered_json cluster_update_json(const ClusterUpdate& update);

struct FaceAssignment {
  std::string cluster_id;
  ClusterUpdate update;
};

// The archive of a cluster list; the root list reference is the last 8 bytes.
Status serialize_archive(storage::ArchiveSerializer& s, const std::vector<FaceCluster>& clusters);
// Reads an archive back, checking every reference, text and tag.
Result<std::vector<FaceCluster>> read_cluster_archive(std::span<const std::byte> bytes);
// The legacy JSON array of clusters (strict: missing or repeated keys fail).
Result<std::vector<FaceCluster>> parse_legacy_clusters(std::string_view text);

// The matching threshold for a face quality (0.5 when absent): 0.67 up to
// quality 0.3, rising linearly to 0.77 at 0.8.
float cluster_threshold(std::optional<float> quality);
// Cosine similarity; 0 for different lengths, empty or zero-norm vectors.
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);
// The distance within which `cluster` accepts a face at `threshold`.
float acceptance_radius(const FaceCluster& cluster, float threshold);

struct ClusteringOptions {
  // Where the engine's console lines go; null means standard output.
  std::ostream* out = nullptr;
  // Unix seconds; null means the system clock.
  std::function<std::uint64_t()> now;
};

class ClusteringEngine {
 public:
  // The active workspace's folder (created when missing), else the
  // application data directory; fails only when neither can be had.
  static Result<std::unique_ptr<ClusteringEngine>> create(const platform::shell::AppHandle& app,
                                                          ClusteringOptions options = {});
  // Loads the archive in `dir`, or migrates the legacy JSON file found there.
  static std::unique_ptr<ClusteringEngine> open_in(const std::filesystem::path& dir,
                                                   ClusteringOptions options = {});

  // Matches the face to a cluster (or starts one), saves, and reports it.
  FaceAssignment add_face(std::vector<float> embedding, const std::string& source_path,
                          const std::string& face_id, double timestamp,
                          std::optional<float> quality = std::nullopt);

  // Writes the whole list; a failure is only printed.
  void save_clusters();

  std::vector<FaceCluster> clusters() const;
  const std::filesystem::path& archive_path() const { return path_; }

 private:
  ClusteringEngine(std::filesystem::path path, ClusteringOptions options)
      : path_(std::move(path)), options_(std::move(options)) {}
  void load();
  std::uint64_t now() const;

  const std::filesystem::path path_;
  ClusteringOptions options_;
  mutable std::mutex mu_;
  std::vector<FaceCluster> clusters_;  // guarded by mu_
  // A damaged archive found at start; moved aside before the first save so
  // the save does not destroy it. Guarded by mu_.
  bool archive_damaged_ = false;
};

}  // namespace zarvo::perception

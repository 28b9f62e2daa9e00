/*
 * Finds an earlier derived package that can stand in for fresh processing of a video, and unpacks
 * it. load_reusable_derived_package walks the stored provenance records from newest to oldest and
 * gives each to resolve_package_from_provenance, which checks the record, the package's digest and
 * the manifest in turn. Missing artifacts are then extracted beside the package through temporary
 * files, and the whole set is verified before the package is returned. A record that does not fit
 * gives an empty result and a failure gives an error; the loader moves on to the next record after
 * either.
 */
#include "ingestion/worker/derived_staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <zip.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/uuid.h"
#include "db/records/library_reads.h"
#include "records/result_bundle.h"

namespace zarvo::ingestion::worker {
namespace {

constexpr std::string_view kLogTarget = "derived_staging";
constexpr std::size_t kCopyChunkBytes = 1u << 20;

// Newest first, because the caller stops at the first record that resolves.
constexpr const char* kProvenanceQuery =
    "SELECT pav.provenance_json FROM processing_artifact_versions pav JOIN processing_artifacts "
    "pa ON pa.id = pav.artifact_id WHERE pa.owner_kind = 'video' AND pa.owner_id = ? AND "
    "pa.artifact_kind = 'derived_staging_package' AND pa.fidelity = 'proxy' ORDER BY "
    "pav.created_at DESC";

// zip_discard closes an archive without writing anything back, which suits the read-only way
// open_package opens it.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
using ZipEntry = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Errors built here have the kind kIo whatever the cause, so callers of read_manifest see kIo for
// a manifest that is too large or does not parse as well.
Error with_cause(std::string message, std::string_view cause) {
  return Error(fmt::format("{}: {}", message, cause), ErrorKind::kIo);
}

Result<ZipArchive> open_package(const std::filesystem::path& package_path) {
  {
    // Opening the file as a plain stream first gives the operating system's reason for a missing
    // or unreadable file; what fails after this is reported in libzip's words. The inner scope
    // closes the probe before the archive is opened.
    std::ifstream probe(package_path, std::ios::binary);
    if (!probe.is_open()) {
      return std::unexpected(
          with_cause(fmt::format("failed to open derived package {}", package_path.string()),
                     std::strerror(errno)));
    }
  }
  int code = 0;
  zip_t* archive = zip_open(package_path.c_str(), ZIP_RDONLY, &code);
  if (!archive) {
    // With no archive handle there is only the numeric code, so a temporary error object supplies
    // the text. The message has to be formatted before zip_error_fini, which releases that
    // object's strings.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error out =
        with_cause(fmt::format("failed to read derived package zip {}", package_path.string()),
                   zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(out));
  }
  return ZipArchive(archive);
}

// The entry named exactly `name`, refusing encrypted entries.
Result<std::pair<ZipEntry, zip_stat_t>> open_entry(zip_t* archive, const std::string& name) {
  // The raw flag compares the name bytes as stored in the archive, without converting their
  // character set.
  const zip_int64_t index = zip_name_locate(archive, name.c_str(), ZIP_FL_ENC_RAW);
  // extract_artifact relies on this kind to tell a missing artifact from an unreadable archive.
  if (index < 0) return make_error("entry not found", ErrorKind::kNotFound);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    return make_error(zip_strerror(archive), ErrorKind::kIo);
  }
  // libzip marks in valid which fields it filled in, so the encryption method is read only when
  // its bit is set.
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
    return make_error(fmt::format("encrypted entry {} is not supported", name),
                      ErrorKind::kInvalidInput);
  }
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) return make_error(zip_strerror(archive), ErrorKind::kIo);
  return std::pair<ZipEntry, zip_stat_t>(ZipEntry(file), stat);
}

// Reads at most `limit` + 1 bytes, so a caller can tell "too large" from a
// complete entry without ever holding more; libzip checks the CRC at the end.
Status read_entry(zip_file_t* file, std::uint64_t limit,
                  const std::function<Status(std::string_view)>& sink) {
  std::vector<char> buffer(kCopyChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) return make_error(zip_file_strerror(file), ErrorKind::kIo);
    // Zero marks the end of the entry, so an empty entry succeeds without a call to the sink. An
    // entry shorter than the limit also succeeds; extract_artifact catches a short artifact by its
    // digest.
    if (n == 0) return ok();
    total += static_cast<std::uint64_t>(n);
    // Checked before the sink runs, so the sink gets no more than limit bytes in total. With a
    // limit of 1,500,000 and an entry one byte longer, read in full chunks, the first 1,048,576
    // bytes are passed on, the next 451,425 bring the total to 1,500,001, and that second chunk is
    // refused.
    if (total > limit) {
      return make_errorf(ErrorKind::kInvalidInput, "entry is larger than {} bytes", limit);
    }
    ZARVO_TRY(sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Best effort: the rename it follows has already succeeded, so a failure here is not reported.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The result keeps its leading dot, as in ".mp4"; unique_temp_path strips it. A target without an
// extension gets "artifact".
std::string extension_of(const std::filesystem::path& target) {
  const std::string ext = target.extension().string();
  return ext.empty() ? std::string("artifact") : ext;
}

// Copies one entry into a fresh temporary file and moves it into place.
Status extract_artifact(zip_t* archive, const std::filesystem::path& package_path,
                        const records::DerivedArtifact& artifact,
                        const std::filesystem::path& target) {
  // The data goes from the archive to a temporary file, is synced and hashed there, and only then
  // takes the target name. Each failure after the file is created removes it, so a reader of the
  // target name does not meet half-written content.
  auto entry = open_entry(archive, artifact.relative_path);
  if (!entry) {
    if (entry.error().is(ErrorKind::kNotFound)) {
      return make_errorf(ErrorKind::kNotFound, "derived package {} is missing artifact {}",
                         package_path.string(), artifact.relative_path);
    }
    return std::unexpected(entry.error().with_context(fmt::format(
        "derived package {} artifact {}", package_path.string(), artifact.relative_path)));
  }
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return make_error(ec.message(), ErrorKind::kIo);
  // Placed in the target's own folder, so the final rename stays within one filesystem.
  const std::filesystem::path temp = unique_temp_path(target, extension_of(target));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(
        with_cause(fmt::format("failed to create temporary derived artifact {}", temp.string()),
                   std::strerror(errno)));
  }
  // The size from the manifest is the limit, so an entry that unpacks to more is stopped before
  // the extra chunk is written.
  Status copied = read_entry(
      entry->first.get(), artifact.expected_size(), [fd](std::string_view bytes) -> Status {
        std::size_t done = 0;
        while (done < bytes.size()) {
          // write may take fewer bytes than asked or be interrupted by a signal. The loop goes on
          // from the first unwritten byte, and EINTR just repeats the call.
          const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
          if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(std::strerror(errno), ErrorKind::kIo);
          }
          done += static_cast<std::size_t>(n);
        }
        return ok();
      });
  // Synced before the rename, so that after a crash the target name does not stand for data that
  // had not reached the disk. A failed copy skips the sync and keeps its own error.
  if (copied && ::fsync(fd) != 0) copied = make_error(std::strerror(errno), ErrorKind::kIo);
  ::close(fd);
  if (!copied) {
    remove_quietly(temp);
    return std::unexpected(copied.error().with_context(
        fmt::format("failed to copy derived artifact {}", artifact.relative_path)));
  }
  // Hashes the file just written rather than the stream, so faults in the writing show up as well.
  auto digest = sha256_file_hex(temp);
  if (!digest) {
    remove_quietly(temp);
    return std::unexpected(digest.error());
  }
  if (*digest != artifact.sha256) {
    remove_quietly(temp);
    return make_errorf(ErrorKind::kInvalidInput, "derived artifact checksum mismatch for {}",
                       artifact.relative_path);
  }
  Status finalized = finalize_temp_output(temp, target);
  if (!finalized) remove_quietly(temp);
  return finalized;
}

Result<std::string> read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return make_error(std::strerror(errno), ErrorKind::kIo);
  std::ostringstream text;
  text << in.rdbuf();
  // Only bad counts as an error. An empty file gives an empty string, which is left to the
  // manifest parser to judge.
  if (in.bad()) return make_error("read failed", ErrorKind::kIo);
  return text.str();
}

}  // namespace

// The probe puts the path and the system's reason into the error before the hashing starts.
Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  {
    std::ifstream probe(path, std::ios::binary);
    if (!probe.is_open()) {
      return std::unexpected(
          with_cause(fmt::format("failed to open {}", path.string()), std::strerror(errno)));
    }
  }
  return base::hash_file_hex(path, base::HashAlgorithm::kSha256);
}

Result<records::DerivedIngestionPackage> read_manifest(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A size that cannot be read is passed over here; the read below then reports why the file is
  // out of reach.
  if (!ec && size > kMaxManifestBytes) {
    return std::unexpected(with_cause(
        fmt::format("failed to read derived package manifest {}", path.string()), "too large"));
  }
  auto text = read_file_text(path);
  if (!text) {
    return std::unexpected(
        with_cause(fmt::format("failed to read derived package manifest {}", path.string()),
                   text.error().message()));
  }
  auto manifest = records::parse_derived_manifest(*text);
  if (!manifest) {
    return std::unexpected(
        with_cause(fmt::format("failed to parse derived package manifest {}", path.string()),
                   manifest.error().message()));
  }
  return manifest;
}

// A manifest.json beside the package wins over the one inside it, which saves opening the archive.
// If that file is there but cannot be read or parsed, its error is returned and the archive is not
// tried.
Result<records::DerivedIngestionPackage> read_manifest_for_package_path(
    const std::filesystem::path& package_path) {
  if (package_path.has_parent_path()) {
    const std::filesystem::path sidecar = package_path.parent_path() / "manifest.json";
    std::error_code ec;
    if (std::filesystem::is_regular_file(sidecar, ec)) return read_manifest(sidecar);
  }
  ZARVO_ASSIGN_OR_RETURN(ZipArchive archive, open_package(package_path));
  auto entry = open_entry(archive.get(), "manifest.json");
  if (!entry) {
    return std::unexpected(with_cause(fmt::format("derived package {} does not contain {}",
                                                  package_path.string(), "manifest.json"),
                                      entry.error().message()));
  }
  std::string text;
  // The limit applies to unpacked bytes, so a small compressed entry cannot grow past it in
  // memory.
  ZARVO_TRY(read_entry(entry->first.get(), kMaxManifestBytes, [&text](std::string_view bytes) {
    text.append(bytes);
    return ok();
  }));
  auto manifest = records::parse_derived_manifest(text);
  if (!manifest) {
    return std::unexpected(with_cause(
        fmt::format("failed to parse manifest inside derived package {}", package_path.string()),
        manifest.error().message()));
  }
  return manifest;
}

// Goes from cheap to costly: file type, then size, then a hash of the whole content. An error in
// any step counts as no match, so callers cannot tell a missing file from a damaged one.
bool artifact_file_matches(const std::filesystem::path& path,
                           const records::DerivedArtifact& artifact) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size != artifact.expected_size()) return false;
  auto digest = sha256_file_hex(path);
  return digest && *digest == artifact.sha256;
}

// For a target clip.mp4 and the extension ".mp4" the name is ".tmp-clip-", a random UUID and
// ".mp4", in the same folder. The UUID keeps parallel writers of one target apart.
std::filesystem::path unique_temp_path(const std::filesystem::path& target,
                                       std::string_view extension) {
  std::string stem = target.stem().string();
  if (stem.empty()) stem = "artifact";
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  return target.parent_path() /
         fmt::format(".tmp-{}-{}.{}", stem, base::Uuid::new_v4().hyphenated(), extension);
}

Status finalize_temp_output(const std::filesystem::path& temp,
                            const std::filesystem::path& target) {
  std::error_code ec;
  const auto status = std::filesystem::status(temp, ec);
  if (ec) {
    return std::unexpected(with_cause(
        fmt::format("derived artifact was not created: {}", temp.string()), ec.message()));
  }
  const auto size = std::filesystem::file_size(temp, ec);
  // Catches a producer that ended without writing anything: an empty file, a directory or a file
  // whose size cannot be read does not get the target name.
  if (!std::filesystem::is_regular_file(status) || ec || size == 0) {
    return make_errorf(ErrorKind::kInvalidInput, "derived artifact is empty: {}", temp.string());
  }
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return make_error(ec.message(), ErrorKind::kIo);
  // On POSIX systems this replaces an existing file in one step, so readers see either the old
  // content or the new.
  std::filesystem::rename(temp, target, ec);
  if (!ec) {
    sync_directory(target.parent_path());
    return ok();
  }
  // A second error code keeps the rename's own error for the messages below.
  std::error_code exists_ec;
  // If the move failed but the target exists, the work counts as done and the temporary file is
  // dropped. The content is not compared here; on the package path verify_package_artifacts does
  // that afterwards.
  if (std::filesystem::exists(target, exists_ec)) {
    remove_quietly(temp);
    base::logger(kLogTarget)
        ->debug("derived artifact already materialized output={} error={}", target.string(),
                ec.message());
    return ok();
  }
  return std::unexpected(with_cause(
      fmt::format("failed to move derived artifact {} to {}", temp.string(), target.string()),
      ec.message()));
}

Status materialize_missing_artifacts_from_zip(
    const std::filesystem::path& package_path, const std::filesystem::path& artifact_root,
    const std::vector<records::DerivedArtifact>& artifacts) {
  // Holds pointers into the caller's list, which stays unchanged during the call.
  std::vector<std::pair<const records::DerivedArtifact*, std::filesystem::path>> missing;
  for (const records::DerivedArtifact& artifact : artifacts) {
    auto relative = records::safe_relative_path(artifact.relative_path);
    if (!relative) continue;  // verify_package_artifacts rejects it
    std::filesystem::path target = artifact_root / *relative;
    if (!artifact_file_matches(target, artifact))
      missing.emplace_back(&artifact, std::move(target));
  }
  // With every artifact already in place the archive is not opened at all.
  if (missing.empty()) return ok();
  ZARVO_ASSIGN_OR_RETURN(ZipArchive archive, open_package(package_path));
  for (const auto& [artifact, target] : missing) {
    std::error_code ec;
    // An occupied target is refused, not overwritten. The second look also covers two manifest
    // entries that share a path but not a digest: the first is extracted, and the second then
    // finds content that is not its own and stops the run.
    if (std::filesystem::exists(target, ec) && !artifact_file_matches(target, *artifact)) {
      return make_errorf(ErrorKind::kAlreadyExists,
                         "derived artifact exists with unexpected content: {}", target.string());
    }
    // The first failure ends the loop, but artifacts already extracted stay, so a later call only
    // has to fetch the rest.
    ZARVO_TRY(extract_artifact(archive.get(), package_path, *artifact, target));
  }
  return ok();
}

// Hashes every listed file again, including those just extracted, and stops at the first that
// fails. An empty list passes.
Status verify_package_artifacts(const std::filesystem::path& artifact_root,
                                const std::vector<records::DerivedArtifact>& artifacts) {
  for (const records::DerivedArtifact& artifact : artifacts) {
    auto relative = records::safe_relative_path(artifact.relative_path);
    if (!relative) {
      return make_errorf(ErrorKind::kInvalidInput, "unsafe derived artifact path: {}",
                         artifact.relative_path);
    }
    if (!artifact_file_matches(artifact_root / *relative, artifact)) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "derived artifact is not available or does not match manifest: {}",
                         artifact.relative_path);
    }
  }
  return ok();
}

Result<std::optional<records::ResolvedDerivedIngestionPackage>> resolve_package_from_provenance(
    std::string_view provenance_json, std::string_view video_id,
    std::string_view source_fingerprint, const records::IngestionOptions& options) {
  using None = std::optional<records::ResolvedDerivedIngestionPackage>;
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  nlohmann::json provenance = nlohmann::json::parse(provenance_json, nullptr, false);
  if (provenance.is_discarded()) {
    return make_error("failed to parse derived package provenance", ErrorKind::kParse);
  }
  if (!provenance.is_object()) return None();
  // A missing key and a value that is not a string look the same to the callers: no value.
  auto text_at = [&](const char* key) -> std::optional<std::string> {
    auto it = provenance.find(key);
    if (it == provenance.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Only the integer 1 passes; the string "1" and the floating-point 1.0 do not.
  auto version = provenance.find("packageVersion");
  const bool version_one = version != provenance.end() && version->is_number_integer() &&
                           version->get<std::int64_t>() == 1;
  const auto source = text_at("source");
  const auto fingerprint = text_at("sourceFingerprint");
  const auto package_path = text_at("packagePath");
  // Comparing optionals makes a missing field unequal to the expected value, so it needs no
  // separate test.
  if (source != std::optional<std::string>("derived_staging") || !version_one ||
      fingerprint != std::optional<std::string>(std::string(source_fingerprint)) || !package_path ||
      package_path->find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    return None();
  }
  const std::filesystem::path path(*package_path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return None();
  const std::string expected = text_at("packageSha256").value_or("");
  if (expected.empty()) return None();
  // Reading the whole package is the costly step, so it comes after the record's own fields have
  // matched.
  ZARVO_ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(path));
  if (digest != expected) return None();
  ZARVO_ASSIGN_OR_RETURN(records::DerivedIngestionPackage manifest,
                         read_manifest_for_package_path(path));
  // The manifest has to name the same video and fingerprint as the record, allow local reuse and
  // cover what these options ask for. A miss on any of these gives an empty result, so an older
  // package can still be tried.
  if (manifest.package_version != 1 || manifest.source.video_id != video_id ||
      manifest.source.source_fingerprint != source_fingerprint || !manifest.local_reuse_supported ||
      !records::package_covers_requested_range(manifest, options) ||
      !records::package_has_reusable_artifact_for_requested_tasks(manifest.artifacts, options)) {
    return None();
  }
  // A bare file name has no folder part to unpack into.
  if (!path.has_parent_path()) {
    return make_errorf(ErrorKind::kInvalidInput, "invalid package path: {}", *package_path);
  }
  const std::filesystem::path root = path.parent_path();
  // The order matters: the first call fills the gaps but skips unsafe paths, and the second
  // rejects those paths and confirms that everything matches the manifest.
  ZARVO_TRY(materialize_missing_artifacts_from_zip(path, root, manifest.artifacts));
  ZARVO_TRY(verify_package_artifacts(root, manifest.artifacts));
  // None is only an alias for the optional type, so this returns a filled result, unlike the empty
  // None() above.
  return None(
      records::ResolvedDerivedIngestionPackage{std::move(manifest), root, *package_path, expected});
}

// Reuse is optional to the caller, so every failure in here ends as "no package", not as an error.
std::optional<records::ResolvedDerivedIngestionPackage> load_reusable_derived_package(
    db::DbPool& pool, std::string_view video_id, const std::filesystem::path& video_path,
    const records::IngestionOptions& options) {
  const auto fingerprint = records::local_file_fingerprint(video_path);
  // A blank fingerprint identifies no content, so there is nothing to match records against.
  if (!fingerprint || fingerprint->find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    return std::nullopt;
  }
  // Looking for the tables first lets a database without them give the plain "no package" answer
  // before the query runs.
  for (const char* table : {"processing_artifacts", "processing_artifact_versions"}) {
    auto exists = db::sqlite_table_exists(pool, table);
    if (!exists || !*exists) return std::nullopt;
  }
  auto rows = pool.fetch_all(kProvenanceQuery, std::string(video_id));
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    auto provenance = row.get<std::optional<std::string>>(std::size_t{0});
    // Skips both a column that could not be read and one that holds NULL.
    if (!provenance || !*provenance) continue;
    auto resolved = resolve_package_from_provenance(**provenance, video_id, *fingerprint, options);
    // One broken record must not hide an older usable one, so its error is only logged at debug
    // level.
    if (!resolved) {
      base::logger(kLogTarget)
          ->debug("skipping unusable derived package provenance video_id={} error={}", video_id,
                  resolved.error().message());
      continue;
    }
    // The outer result is known to be good here; this tests the optional inside it, and an empty
    // one moves on to the next older record.
    if (*resolved) return std::move(*resolved);
  }
  return std::nullopt;
}

}  // namespace zarvo::ingestion::worker

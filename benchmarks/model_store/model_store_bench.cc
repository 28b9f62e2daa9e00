// Speed of model provisioning against the tools a user would compare it
// with, on one 200 MB file served by a loopback hub:
//   - download and verify (secure_download: fetch, copy, swap, SHA-256)
//     against the curl program fetching the same file;
//   - SHA-256 verification alone against the sha256sum program.
// Each benchmark reports bytes per second; the goals are download and verify
// at >= 80% of curl's rate and hashing at >= 90% of sha256sum's.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "model_store/checksum.h"
#include "model_store/hub_client.h"
#include "model_store/model_manager.h"
#include "platform/process/command.h"
#include "support/loopback_hub.h"

namespace zarvo::model_store {
namespace {

namespace fs = std::filesystem;

// A multiple of eight, so the fill loop in Setup writes exactly 25,000,000 whole words. It is also
// the size the curl run is checked against and the byte count behind every reported rate.
constexpr std::size_t kFileBytes = 200u * 1000u * 1000u;
constexpr char kRevision[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char kFileName[] = "bench/model.gguf";

// What the benchmarks share: the hub serving the file, a scratch directory, the file's bytes with
// their digest, and a catalog whose source points at that hub.
struct Setup {
  ::zarvo::testing::LoopbackHub hub;
  fs::path dir;
  std::string content;
  std::string digest;
  std::shared_ptr<const ai::ModelCatalog> catalog;

  Setup() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string pattern = (fs::temp_directory_path() / "zarvo-models-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    content.resize(kFileBytes);
    // A xorshift generator with a fixed seed gives the same bytes, and so the same digest, on
    // every run. The seed must not be zero, because the shifts and xors would then yield only
    // zeros.
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < kFileBytes; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(content.data() + i, &x, std::min<std::size_t>(8, kFileBytes - i));
    }
    digest = base::sha256_hex(content);
    // The key has to match the path that url() asks for, and the repository, revision and file
    // name that BM_HubFetch passes.
    hub.put(std::string("owner/models/resolve/") + kRevision + "/" + kFileName, content);
    ai::CatalogSource source{hub.endpoint(), "owner/models", kRevision};
    catalog = std::make_shared<const ai::ModelCatalog>(
        source, std::vector<ai::ModelConfig>{}, std::map<std::string, std::string, std::less<>>{});
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string url() const { return ai::catalog_url(catalog->source(), kFileName); }
};

// Built on the first call. Each benchmark calls this before its loop, so generating and hashing
// the 200 MB is never timed.
Setup& setup() {
  static Setup* instance = new Setup();
  return *instance;
}

void BM_CurlProgram(benchmark::State& state) {
  Setup& s = setup();
  const fs::path out = s.dir / "curl.bin";
  for (auto _ : state) {
    auto run = platform::process::Command("curl").args({"-sS", "-o", out.string(), s.url()}).run();
    // Without a fail option curl exits with success even on an HTTP error page, so the size check
    // is what shows that the file arrived.
    if (!run || fs::file_size(out) != kFileBytes) state.SkipWithError("curl failed");
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_SecureDownload(benchmark::State& state) {
  Setup& s = setup();
  const fs::path models = s.dir / "models";
  for (auto _ : state) {
    // The manager is built inside the timed part, so its construction counts towards the rate.
    ModelManager manager(std::nullopt, s.catalog);
    Status done = manager.secure_download(s.url(), kFileName, models, s.digest);
    if (!done) state.SkipWithError(done.error().message().c_str());
    state.PauseTiming();
    // Removed outside the timing, so that no iteration finds the file its predecessor downloaded.
    fs::remove_all(models);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// The hub client's fetch alone: the share of the download in the above.
void BM_HubFetch(benchmark::State& state) {
  Setup& s = setup();
  // Empty callbacks keep progress reporting out of the measured time.
  struct NoProgress final : HubProgress {
    void init(std::uint64_t) override {}
    void update(std::uint64_t) override {}
    void finish() override {}
  } progress;
  const fs::path cache = s.dir / "cache";
  for (auto _ : state) {
    auto client = HubClient::create({cache, s.catalog->source().endpoint});
    auto fetched = client->fetch({"owner/models", kRevision, kFileName}, progress,
                                 concurrency::CancelToken());
    if (!fetched) state.SkipWithError(fetched.error().message().c_str());
    state.PauseTiming();
    // Emptying the cache makes the next iteration fetch over the loopback again.
    fs::remove_all(cache);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_Sha256sumProgram(benchmark::State& state) {
  Setup& s = setup();
  const fs::path file = s.dir / "hash.bin";
  // Both hashing benchmarks read hash.bin, and whichever runs first writes it, before its timed
  // loop. The temporary stream closes at the end of the statement, so the bytes are written out
  // before hashing starts.
  if (!fs::exists(file)) std::ofstream(file, std::ios::binary) << s.content;
  for (auto _ : state) {
    auto run = platform::process::Command("sha256sum").arg(file.string()).run();
    if (!run) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_VerifyChecksum(benchmark::State& state) {
  Setup& s = setup();
  const fs::path file = s.dir / "hash.bin";
  if (!fs::exists(file)) std::ofstream(file, std::ios::binary) << s.content;
  for (auto _ : state) {
    // The digest comes from the same content, so no mismatch triggers kDelete and the file remains
    // for the next iteration.
    Status done = verify_checksum_blocking(*real_file_system(), file, s.digest,
                                           MismatchAction::kDelete);
    if (!done) state.SkipWithError(done.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// Wall time is needed because curl and sha256sum work in child processes, which this thread's CPU
// time would miss. Five iterations move 5 x 200 MB = 1 GB per benchmark.
BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SecureDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HubFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha256sumProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_VerifyChecksum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace zarvo::model_store

BENCHMARK_MAIN();

// Making models available: local files, digests, single flight, bundle
// repair, the auto-download switch and the mends around executables and
// files that fail a (possibly stand-in) digest.
#include <future>

#include "base/log.h"
#include "model_store/checksum.h"
#include "storage/app_fixture.h"
#include "test_support.h"

namespace zarvo::model_store::testing {
namespace {

// These relative names serve as keys throughout: into the served contents, into the models folder
// through target(), and in messages. The first three form one bundle, whose main file is this one.
constexpr char kMain[] = "whisper-test/model.onnx";
constexpr char kConfig[] = "whisper-test/config.json";
constexpr char kVocab[] = "whisper-test/vocab.json";
// A model made of a single file. Its catalog entry is records()[1], which is where the tests below
// take its digest from.
constexpr char kVision[] = "vision-test/model.gguf";

// Joins each progress event into "status@percentage" in the order sent. The number is dumped as
// JSON, so a full bar reads 100.0 and not 100.
std::vector<std::string> loading_statuses(const StoreFixture& f) {
  std::vector<std::string> out;
  for (const auto& e : f.sink->events_named("model-loading-progress")) {
    out.push_back(e.payload["status"].get<std::string>() + "@" + e.payload["percentage"].dump());
  }
  return out;
}

TEST(Availability, DownloadsABundleOnceThenUsesItWithoutTrafficOrHashing) {
  StoreFixture f;
  // The tests that transfer files keep a driver on the fixture's clock until they end; those that
  // expect no traffic do without one.
  ClockDriver driver(f.clock);
  auto manager = f.manager();
  auto path = manager.ensure_model_available(ai::ModelType::kWhisper);
  ASSERT_TRUE(path) << path.error().message();
  // The answer for a bundle is the path of its main file, though all three files must be there.
  EXPECT_EQ(*path, f.target(kMain));
  for (const char* file : {kMain, kConfig, kVocab}) {
    EXPECT_TRUE(read_file(f.target(file)) == f.files.content[file]) << file;
  }
  // One request per file of the bundle, with no retry and no extra probe of the hub.
  EXPECT_EQ(f.hub.requests(), 3);
  EXPECT_EQ(f.metrics->count("status=downloaded"), 1);
  EXPECT_EQ(f.metrics->count("status=available"), 1);

  // Taken after the first call, so that only opens made by the second one show up in the
  // comparison.
  const int main_opens = f.fs->calls(DenyingFileSystem::Op::kOpen, f.target(kMain));
  const int config_opens = f.fs->calls(DenyingFileSystem::Op::kOpen, f.target(kConfig));
  // Asks by id this time, where the first call went by type. Both lead to the same bundle, so what
  // the first learned has to hold for the second.
  auto again = manager.ensure_model_available_by_id("whisper-test");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(f.hub.requests(), 3);
  // Nothing is hashed again: the main file is not opened at all and
  // config.json only by its two JSON probes.
  EXPECT_EQ(f.fs->calls(DenyingFileSystem::Op::kOpen, f.target(kMain)), main_opens);
  EXPECT_EQ(f.fs->calls(DenyingFileSystem::Op::kOpen, f.target(kConfig)) - config_opens, 2);
  EXPECT_TRUE(manager.is_verified(f.target(kMain)));
}

// Starts with a complete bundle on disk, so neither lookup may contact the hub.
TEST(Availability, FilesAlreadyInPlaceAreFoundWithNoTraffic) {
  StoreFixture f;
  for (const char* file : {kMain, kConfig, kVocab}) f.place(file);
  auto manager = f.manager();
  EXPECT_EQ(manager.get_locally_available_model_path_by_id("whisper-test"), f.target(kMain));
  auto path = manager.ensure_model_available_by_id("whisper-test");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(f.hub.requests(), 0);
  // One auxiliary file missing: not locally available.
  fs::remove(f.target(kVocab));
  // A bundle counts as present only when it is whole, even with its main file intact. The unknown
  // id below gives the same empty answer and not an error.
  EXPECT_EQ(manager.get_locally_available_model_path_by_id("whisper-test"), std::nullopt);
  EXPECT_EQ(manager.get_locally_available_model_path_by_id("no-such-model"), std::nullopt);
}

TEST(Availability, AMismatchingFileFoundOnDiskIsSetAsideAndFetchedOnce) {
  StoreFixture f;
  ClockDriver driver(f.clock);
  const std::string foreign = pattern(70000, 9);
  // Written straight to disk and not through the manager, which makes it a file this process
  // didn't download.
  write_file(f.target(kVision), foreign);
  auto manager = f.manager();
  Status done = manager.secure_download(f.url(kVision), kVision, f.models_dir(),
                                        f.files.catalog->records()[1].sha256);
  ASSERT_TRUE(done) << done.error().message();
  // The file already there is checked first at 100 percent, then progress drops to 0 as the new
  // download begins. A user sees exactly these two steps, in this order.
  EXPECT_EQ(loading_statuses(f),
            (std::vector<std::string>{"Verifying model integrity...@100.0",
                                      "Verification failed, re-downloading...@0.0"}));
  EXPECT_EQ(f.hub.requests(), 1);
  EXPECT_TRUE(read_file(f.target(kVision)) == f.files.content[kVision]);
  // Not downloaded by this process: kept beside the model, not destroyed.
  EXPECT_TRUE(read_file(mismatch_path_for(f.target(kVision))) == foreign);
}

// A file of the user's that fails its digest check is set aside, and when no
// copy can be fetched instead the error is that, in one line: the file, where
// it went, why nothing came instead, and the override entry that would let
// it be used (with the digest the file really has).
TEST(Availability, ASetAsideFileThatCannotBeReplacedIsTheErrorItself) {
  struct Case {
    const char* name;
    std::optional<std::string> overrides_file;
    std::string advice;
  };
  // The advice depends on whether an override file is already configured: either create one and
  // set the variable, or add an entry to the one that exists.
  const std::vector<Case> cases = {
      {"no override file", std::nullopt, "set ZARVO_MODEL_DIGEST_OVERRIDES to a JSON file holding "},
      {"an override file", "/somewhere/overrides.json", "add "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    ClockDriver driver(f.clock);
    const std::string foreign = pattern(70000, 9);
    write_file(f.target(kVision), foreign);
    // Enough failures are queued that no attempt at a replacement succeeds, which is what turns
    // the set-aside into an error.
    f.hub.plan({LoopbackHub::Mode::kFail, LoopbackHub::Mode::kFail, LoopbackHub::Mode::kFail});
    // Declared before the manager, so the variable is in place whenever the manager reads it. It
    // lasts for one round of the loop, and the next case starts from its own value.
    storage::testing::ScopedEnv env("ZARVO_MODEL_DIGEST_OVERRIDES", c.overrides_file);
    auto manager = f.manager();
    Status done = manager.secure_download(f.url(kVision), kVision, f.models_dir(),
                                          f.files.catalog->records()[1].sha256);
    ASSERT_FALSE(done);
    const std::string& message = done.error().message();
    const std::string aside = mismatch_path_for(f.target(kVision)).string();
    EXPECT_TRUE(message.starts_with(std::string(kSetAsideNoticeStart) + kVision + " does not match ")) << message;
    EXPECT_NE(message.find("moved aside to " + aside + " and no copy could be downloaded instead (Download failed for "),
              std::string::npos)
        << message;
    // The suggested entry must carry the digest of the bytes the user has, not the one the catalog
    // expects, or pasting it in would not help.
    EXPECT_NE(message.find(c.advice + "{\"" + kVision + "\": \"" + base::sha256_hex(foreign) + "\"}"),
              std::string::npos)
        << message;
    if (c.overrides_file) {
      EXPECT_NE(message.find(*c.overrides_file), std::string::npos) << message;
    }
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    // Callers wrap errors in their own text, so the notice has to be recoverable from a longer
    // message without the words put in front of it.
    EXPECT_EQ(find_set_aside_notice("Failed to ensure a model: " + message), message);
    // The user's file is kept, whole, where the message says.
    EXPECT_TRUE(read_file(aside) == foreign);
    // The file was moved and not copied, so nothing remains under the model's name to be mistaken
    // for a good copy.
    EXPECT_FALSE(fs::exists(f.target(kVision)));
  }
}

TEST(Availability, ASecondMismatchReportsTheChecksumTextAndDeletesTheDownload) {
  StoreFixture f;
  ClockDriver driver(f.clock);
  write_file(f.target(kVision), pattern(70000, 9));
  // Every answer from the hub is now damaged, so the first mismatch is the file on disk and the
  // second is its replacement.
  f.hub.set_corrupt_always(true);
  auto manager = f.manager();
  Status done = manager.secure_download(f.url(kVision), kVision, f.models_dir(),
                                        f.files.catalog->records()[1].sha256);
  ASSERT_FALSE(done);
  EXPECT_TRUE(is_checksum_mismatch_error(done.error().message())) << done.error().message();
  // The text carries both digests. The actual one isn't compared, only that its label follows the
  // expected value.
  EXPECT_NE(done.error().message().find(
                "expected=" + *f.files.catalog->records()[1].sha256 + ",actual="),
            std::string::npos);
  // A complete download with a wrong digest isn't fetched again, so a hub that keeps sending bad
  // data costs one transfer.
  EXPECT_EQ(f.hub.requests(), 1);
  EXPECT_FALSE(fs::exists(f.target(kVision)));  // our own bad copy is deleted
  EXPECT_FALSE(manager.is_verified(f.target(kVision)));
}

TEST(Availability, AResumedDownloadIsVerifiedFromTheBytesAsTheyArrived) {
  StoreFixture f;
  ClockDriver driver(f.clock);
  // The first answer stops partway, which leaves a partial file to resume from.
  f.hub.plan({LoopbackHub::Mode::kTruncate});
  auto manager = f.manager();
  Status done = manager.secure_download(f.url(kVision), kVision, f.models_dir(),
                                        f.files.catalog->records()[1].sha256);
  ASSERT_TRUE(done) << done.error().message();
  // The last request asked for a byte range, which proves that the transfer was continued and not
  // started over.
  EXPECT_TRUE(f.hub.ranges().back().starts_with("bytes="));
  EXPECT_TRUE(manager.is_verified(f.target(kVision)));
  // The digest covered the resumed prefix too, without reading the file again.
  EXPECT_EQ(f.fs->calls(DenyingFileSystem::Op::kOpen, f.target(kVision)), 0);
  EXPECT_TRUE(read_file(f.target(kVision)) == f.files.content[kVision]);
}

TEST(Availability, SingleFlightTwoCallersOneTransfer) {
  StoreFixture f;
  ClockDriver driver(f.clock);
  // The stall holds the first transfer open, leaving time for a second caller to arrive while it
  // is running.
  f.hub.plan({LoopbackHub::Mode::kStall});
  base::ScopedLogCapture logs;
  auto manager = f.manager();
  const auto digest = f.files.catalog->records()[1].sha256;
  // The lambdas borrow the fixture and the manager. That is sound even when an assertion returns
  // early: a future from std::async waits for its task when destroyed, and both are declared after
  // what they borrow.
  auto owner = std::async(std::launch::async, [&] {
    return manager.secure_download(f.url(kVision), kVision, f.models_dir(), digest);
  });
  // The second caller may start only once the first is known to be inside its transfer. Without
  // this wait either could become the owner, and the checks below would depend on timing.
  ASSERT_TRUE(f.hub.wait_for_stalled(1));
  EXPECT_EQ(manager.active_downloads(), (std::vector<std::string>{kVision}));
  auto waiter = std::async(std::launch::async, [&] {
    return manager.secure_download(f.url(kVision), kVision, f.models_dir(), digest);
  });
  Status first = owner.get();
  Status second = waiter.get();
  ASSERT_TRUE(first) << first.error().message();
  // Both callers succeed although only the owner moved any data.
  ASSERT_TRUE(second) << second.error().message();
  // The stalled request and the retry: one transfer.
  EXPECT_EQ(f.hub.requests(), 2);
  // Each comparison adds 0 or 1, so this counts matching lines. Exactly one caller waited, and it
  // logged that once, not on every wake-up.
  int waiting_lines = 0;
  for (const auto& m : logs.sink().messages()) {
    waiting_lines += m == "Download for vision-test/model.gguf is already in progress, waiting...";
  }
  EXPECT_EQ(waiting_lines, 1);
  // The entry and its token are gone once the transfer ends, so a later call for the same file can
  // start afresh.
  EXPECT_TRUE(manager.active_downloads().empty());
  EXPECT_FALSE(manager.download_token(kVision));
}

TEST(Availability, WaiterReportsAnOwnerThatFailed) {
  StoreFixture f;
  ClockDriver driver(f.clock);
  // The stalled first attempt is followed by two failures, so the owner runs out of attempts while
  // the second caller is waiting.
  f.hub.plan({LoopbackHub::Mode::kStall, LoopbackHub::Mode::kFail, LoopbackHub::Mode::kFail});
  auto manager = f.manager();
  auto owner = std::async(std::launch::async, [&] {
    // No digest is passed here; the transfer fails before there would be anything to compare.
    return manager.secure_download(f.url(kVision), kVision, f.models_dir(), std::nullopt);
  });
  ASSERT_TRUE(f.hub.wait_for_stalled(1));
  auto waiter = std::async(std::launch::async, [&] {
    return manager.secure_download(f.url(kVision), kVision, f.models_dir(), std::nullopt);
  });
  EXPECT_FALSE(owner.get());
  Status second = waiter.get();
  ASSERT_FALSE(second);
  // The waiter gets a fixed sentence naming the file. It doesn't start a download of its own after
  // the owner fails, and it doesn't repeat the owner's cause.
  EXPECT_EQ(second.error().message(),
            "Download of vision-test/model.gguf failed in another thread");
}

TEST(Availability, RepairFetchesOnlyTheMissingAuxiliaryFileAfterTheMainDigest) {
  StoreFixture f;
  ClockDriver driver(f.clock);
  // config.json is the only file left out, so exactly one request, for that file, is the right
  // repair.
  for (const char* file : {kMain, kVocab}) f.place(file);
  auto manager = f.manager();
  auto path = manager.ensure_model_available(ai::ModelType::kWhisper);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(f.hub.requests(), 1);
  EXPECT_EQ(f.hub.requests_for(TestCatalog::hub_path(kConfig)), 1);
  EXPECT_TRUE(manager.is_verified(f.target(kMain)));  // the main digest was confirmed

  // A main file that fails its digest: the whole bundle comes again.
  StoreFixture g;
  ClockDriver driver_g(g.clock);
  write_file(g.target(kMain), pattern(70000, 5));
  // One auxiliary file is good and config.json is missing, so the repair path is entered again,
  // but this time the main file doesn't hold up.
  g.place(kVocab);
  auto manager_g = g.manager();
  auto full = manager_g.ensure_model_available(ai::ModelType::kWhisper);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(g.hub.requests_for(TestCatalog::hub_path(kMain)), 1);
  EXPECT_TRUE(read_file(g.target(kMain)) == g.files.content[kMain]);
}

TEST(Availability, AutoDownloadDisabledRefusesWithoutTraffic) {
  StoreFixture f;
  // The preference is written before the manager is made, and no model file is placed, so the
  // switch alone decides the outcome.
  write_file(f.dir / "data" / "auto_download_preference.json", R"({"enabled": false})");
  auto manager = f.manager();
  auto path = manager.ensure_model_available(ai::ModelType::kVision);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(),
            "Model Vision Test is not downloaded and auto-download is disabled. Please download "
            "it manually in Settings > AI Models.");
  EXPECT_EQ(f.hub.requests(), 0);
  // The refusal comes before a load is counted, so a switched-off download doesn't appear as a
  // model load in the metrics.
  EXPECT_EQ(f.metrics->count("model_load"), 0);
}

TEST(Availability, ProgramsWithoutDigestsAreNeverDownloaded) {
  StoreFixture f;
  auto manager = f.manager();
  // Nothing is on disk, so this would need a download. With no digest to check the result against,
  // it is refused by file name and the hub is never asked.
  auto path = manager.ensure_model_available(ai::ModelType::kFFmpeg);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().message().starts_with("Refusing to download ffmpeg/ffmpeg"))
      << path.error().message();
  EXPECT_EQ(f.hub.requests(), 0);
  // Present programs are judged by the plain file check.
  f.place("ffmpeg/ffmpeg");
  f.place("ffmpeg/ffprobe");
  auto present = manager.ensure_model_available(ai::ModelType::kFFmpeg);
  ASSERT_TRUE(present) << present.error().message();
  // A missing ffprobe beside a present ffmpeg is refused as well.
  fs::remove(f.target("ffmpeg/ffprobe"));
  // The error names ffprobe and not ffmpeg, so the refusal concerns the file that is missing, not
  // the bundle's main one.
  auto repaired = manager.ensure_model_available_by_id("ffmpeg-test");
  ASSERT_FALSE(repaired);
  EXPECT_TRUE(repaired.error().message().starts_with("Refusing to download ffmpeg/ffprobe"));
  EXPECT_EQ(f.hub.requests(), 0);
}

TEST(Availability, UnknownRecordsAndUnsafeCatalogNames) {
  StoreFixture f;
  auto manager = f.manager();
  // Lookup by id and by type have separate messages. The id is quoted as given, the type by its
  // display name.
  auto unknown = manager.ensure_model_available_by_id("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "No model configured with ID: nope");
  auto no_type = manager.ensure_model_available(ai::ModelType::kClap);
  ASSERT_FALSE(no_type);
  EXPECT_EQ(no_type.error().message(), "No model configured for Clap");

  // Copies a valid record and changes only its id and file name, so the refusal can come from
  // nothing but the path that climbs out of the models folder.
  ai::ModelConfig evil = f.files.catalog->records()[1];
  evil.id = "evil";
  evil.filename = "../../outside.gguf";
  auto catalog = std::make_shared<const ai::ModelCatalog>(
      f.files.catalog->source(), std::vector<ai::ModelConfig>{evil},
      std::map<std::string, std::string, std::less<>>{});
  // Built by hand because the fixture's manager uses the fixture's catalog. The empty environment
  // lookup keeps variables set on the machine from affecting the result.
  ModelManager bad(f.app, catalog, {.clock = f.clock, .file_system = f.fs,
                                    .env = [](const char*) { return std::optional<std::string>(); }});
  auto refused = bad.ensure_model_available_by_id("evil");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Unsafe model file name '../../outside.gguf'");
  // The name is judged before any transfer starts, so nothing is fetched and then thrown away.
  EXPECT_EQ(f.hub.requests(), 0);
}

TEST(Availability, PresenceProbeTreatsPersistentDenialAsAbsent) {
  StoreFixture f;
  ClockDriver driver(f.clock);
  f.place(kVision);
  // The file is present and correct, but asking for its metadata is refused five times. This
  // stands for a denial that outlasts the probe's patience, not a passing one.
  f.fs->deny(DenyingFileSystem::Op::kMetadata, f.target(kVision), 5);
  auto manager = f.manager();
  const auto started = f.clock->now();
  Status done = manager.secure_download(f.url(kVision), kVision, f.models_dir(),
                                        f.files.catalog->records()[1].sha256);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(f.hub.requests(), 1);  // judged absent, so fetched
  // Time is read from the fixture's clock. The lower bound shows that waiting took place before
  // the file was replaced, so one refused look isn't enough to trigger a download.
  EXPECT_GE(f.clock->now() - started, std::chrono::milliseconds(400));
}

}  // namespace
}  // namespace zarvo::model_store::testing

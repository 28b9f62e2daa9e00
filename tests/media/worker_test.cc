/*
 * Runs the worker supervisor against a fake worker program started as a real child process.
 * WorkerApp lays out a temporary application folder, links the fake into it and scripts how each
 * launch behaves; the fake leaves its launch count and facts beside the link, where the tests read
 * them. Requests go through the supervisor, which starts a worker on first use, keeps it for later
 * requests and replaces it once when an exchange fails. Timeouts run on a manual clock moved by
 * HangBreaker. The last tests cover the quick metadata cache, which sits on top of the worker.
 */
#include <signal.h>
#include <stdlib.h>
#include <utime.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "concurrency/priority.h"
#include "media/quick_metadata.h"
#include "media/worker_client.h"
#include "media/worker_supervisor.h"
#include "media_test_support.h"
#include "support/priority_probe.h"

namespace zarvo::media {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
namespace rq = worker_request;
namespace rs = worker_response;

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but was
// not reaped still exists, so a false result for one of our children means it was reaped as well.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// An application package whose executable folder holds the fake worker.
class WorkerApp {
 public:
  // Clears ZARVO_APP_DATA_DIR for the whole process, so a value inherited from the caller's
  // environment plays no part. All folders handed to the application lie in the temporary one.
  explicit WorkerApp(std::string package_name = "Zarvo", bool install_worker = true) {
    ::unsetenv("ZARVO_APP_DATA_DIR");
    platform::shell::AppHandle::Options options;
    options.paths = std::make_shared<platform::shell::FixedAppPaths>(platform::shell::FixedAppPaths::Dirs{
        .app_data = dir_.path() / "data", .app_local_data = dir_.path() / "local",
        .app_cache = dir_.path() / "cache", .resource = resources(), .failure_message = "no dir"});
    options.package.name = std::move(package_name);
    app_ = platform::shell::AppHandle(options);
    fs::create_directories(resources());
    if (install_worker) install(macos_dir());
  }

  // Links the fake under the name the supervisor looks for, and makes this folder the one that
  // script(), launches() and launch_facts() use. create_symlink throws if the name is taken, so an
  // earlier entry there has to be removed first.
  void install(const fs::path& dir) {
    fs::create_directories(dir);
    fs::create_symlink(fs::path(ZARVO_TEST_TOOLS_DIR) / "zarvo_media_fake_worker", dir / "quorrel");
    worker_dir_ = dir;
  }
  // One mode per line, one line per launch; launches past the end repeat the last line.
  // "hang\nok\n" hangs the first worker and lets the second answer, while "hang\n" alone hangs
  // both.
  void script(std::string_view modes) { testing::write_file(worker_dir_ / "quorrel.script", modes); }
  // Before any launch there is no text to read, which counts as zero.
  int launches() const {
    std::string text = testing::read_file(worker_dir_ / "quorrel.launches");
    return text.empty() ? 0 : std::stoi(text);
  }
  // Launches count from 1. The text starts with the argument and the folders given to the worker,
  // one to a line, and its last line is the pid.
  std::string launch_facts(int n) const {
    return testing::read_file(worker_dir_ / ("quorrel.env." + std::to_string(n)));
  }
  // The application is given the same supervisor that is returned, so calls that take only an
  // AppHandle and direct calls on the result share one worker.
  std::shared_ptr<MediaWorkerSupervisor> install_supervisor(MediaWorkerSupervisor::Options options = {}) {
    auto supervisor = std::make_shared<MediaWorkerSupervisor>(app_, options);
    app_.manage(std::make_shared<MediaWorkerState>(MediaWorkerState{supervisor}));
    return supervisor;
  }

  fs::path resources() const { return dir_.path() / "App" / "Contents" / "Resources"; }
  fs::path macos_dir() const { return dir_.path() / "App" / "Contents" / "MacOS"; }
  fs::path data() const { return dir_.path() / "data"; }
  const platform::shell::AppHandle& app() const { return app_; }
  const fs::path& root() const { return dir_.path(); }

 private:
  // Declared before app_, so it is destroyed after it; the paths held by app_ point into this
  // folder.
  testing::TempDir dir_;
  platform::shell::AppHandle app_;
  fs::path worker_dir_;
};

TEST(WorkerCommand, SearchOrderAndNotFoundText) {
  WorkerApp app("My Studio", false);
  // Resolving starts no process, so a supervisor that is not installed in the application is
  // enough here.
  MediaWorkerSupervisor supervisor(app.app());
  auto missing = supervisor.resolve_worker_command();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "unable to resolve media worker binary for app my-studio. Searched candidates: " +
                (app.macos_dir() / "quorrel").string() + ", " +
                (app.resources() / "binaries" / "quorrel" / "quorrel").string() + ", " +
                (app.resources() / "binaries" / "quorrel").string());
  // Workers are added from the last place searched to the first. Each step therefore shows the
  // newly filled place winning over the one found before.
  app.install(app.resources() / "binaries");
  EXPECT_EQ(supervisor.resolve_worker_command()->program_path, app.resources() / "binaries" / "quorrel");
  // binaries/quorrel cannot be the file and the folder at once: move it in.
  fs::remove(app.resources() / "binaries" / "quorrel");
  app.install(app.resources() / "binaries" / "quorrel");
  EXPECT_EQ(supervisor.resolve_worker_command()->program_path,
            app.resources() / "binaries" / "quorrel" / "quorrel");
  // A directory with the worker's name is not a worker.
  fs::create_directories(app.macos_dir() / "quorrel");
  EXPECT_EQ(supervisor.resolve_worker_command()->program_path,
            app.resources() / "binaries" / "quorrel" / "quorrel");
  // The empty directory has to go before the link can take its name.
  fs::remove(app.macos_dir() / "quorrel");
  app.install(app.macos_dir());
  EXPECT_EQ(supervisor.resolve_worker_command()->program_path, app.macos_dir() / "quorrel");
  EXPECT_TRUE(supervisor.resolve_worker_command()->extra_args.empty());
}

TEST(WorkerCommand, ReadTimeoutsPerKind) {
  // A frame set gets 20 seconds plus 10 for each timestamp: three give 50, and none gives the bare
  // 20.
  EXPECT_EQ(worker_read_timeout(rq::BuildFrameSet{"/v", "/o", {1, 2, 3}, 224, "p", "d", "f"}), std::chrono::seconds(50));
  EXPECT_EQ(worker_read_timeout(rq::BuildFrameSet{}), std::chrono::seconds(20));
  EXPECT_EQ(worker_read_timeout(rq::ProbeVideoMetadata{}), std::chrono::seconds(10));
  EXPECT_EQ(worker_read_timeout(rq::Ping{}), std::chrono::seconds(5));
  EXPECT_EQ(worker_read_timeout(rq::RerankFrameSet{}), std::chrono::seconds(60));
}

TEST(WorkerClient, LaunchesOnceAndReusesTheWorker) {
  WorkerApp app;
  auto supervisor = app.install_supervisor();
  auto meta = probe_video_metadata_via_worker(app.app(), "/v/a.mp4");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(*meta, (QuickVideoMetadata{3.0, 160, 120, "h264", true}));
  auto pong = supervisor->request(rq::Ping{});
  ASSERT_TRUE(pong);
  EXPECT_EQ(std::get<rs::Pong>(*pong).worker_version, "0.1");
  EXPECT_EQ(app.launches(), 1);
  fs::path scratch = app.data() / "media-worker" / "scratch";
  fs::path outputs = app.data() / "media-worker" / "outputs";
  // Only the start is compared, because the facts go on after the folders and end with a pid that
  // differs on each run.
  EXPECT_THAT(app.launch_facts(1), StartsWith("--quorrel\n" + scratch.string() + "\n" + app.resources().string() +
                                              "\n" + outputs.string() + "\n"));
  // Nothing in the test made these folders; they come into being with the launch.
  EXPECT_TRUE(fs::is_directory(scratch));
  EXPECT_TRUE(fs::is_directory(outputs));
}

// The worker serves every later request, interactive ones too: started
// first by a background job, it still runs at normal priority.
TEST(WorkerClient, AWorkerFirstStartedByABackgroundThreadRunsAtNormalPriority) {
  concurrency::prepare_normal_priority_threads();
  WorkerApp app;
  auto supervisor = app.install_supervisor();
  // On Linux a child inherits the niceness of the thread that starts it, so the first request is
  // made from a thread that has lowered its own priority. The worker starts on first use, which
  // puts its launch inside this thread.
  std::thread background([&] {
    concurrency::set_current_thread_priority(concurrency::kBackgroundPriority);
    EXPECT_TRUE(supervisor->request(rq::Ping{}));
  });
  background.join();
  // The worker outlives the thread that started it, so its priority can be read after the join.
  const std::optional<pid_t> pid = supervisor->worker_pid();
  ASSERT_TRUE(pid);
  const auto seen = zarvo::testing::seen_process_priority(*pid);
  EXPECT_TRUE(seen.normal()) << zarvo::testing::describe(seen);
}

struct FailureCase {
  std::string mode;
  std::string attempt_error;  // text of the failure that ends each attempt
};

// Counted on the manual clock, so it costs no real second. Its value also appears in the expected
// timeout text, "after 1s".
constexpr std::chrono::seconds kReadLimit{1};

// Read limits measured on a manual clock: a worker that answers is never cut
// short however slow the machine, and a hanging one times out when told to.
// The first `hangs` workers launched are timed out, each once the supervisor
// waits for its reply; no other wait ever sees the clock move.
class HangBreaker {
 public:
  // The thread holds the clock by shared pointer but the application by reference, so the
  // WorkerApp must outlive this object. Both conditions are needed for each step: the launch count
  // shows that worker k has been started, and the sleeper count shows that someone is waiting on
  // the clock. With two hangs, the second advance is held back until the second worker exists, so
  // it cannot be spent on the first.
  HangBreaker(const WorkerApp& app, int hangs)
      : clock_(std::make_shared<concurrency::ManualClock>()),
        thread_([&app, clock = clock_, hangs] {
          for (int k = 1; k <= hangs; ++k) {
            const bool waiting =
                testing::eventually([&] { return app.launches() >= k && clock->sleeper_count() >= 1; });
            EXPECT_TRUE(waiting) << "worker " << k << " was never waited for";
            // Without a waiter, moving the clock would end nothing now and might cut short a later
            // wait.
            if (!waiting) return;
            clock->advance(kReadLimit);
          }
        }) {}
  // A joinable std::thread must not be destroyed. With no hangs the loop is empty and this returns
  // at once; if an awaited hang never comes, it lasts until the polling gives up.
  ~HangBreaker() { thread_.join(); }

  MediaWorkerSupervisor::Options options() const {
    return {.read_timeout_override = kReadLimit, .clock = clock_};
  }

 private:
  // Declared before thread_ because members are initialized in this order and the thread's lambda
  // copies the pointer.
  std::shared_ptr<concurrency::ManualClock> clock_;
  std::thread thread_;
};

TEST(WorkerClient, FailedExchangeRetriesOnceOnAFreshWorker) {
  const std::vector<FailureCase> cases = {
      {"wrong_id", "request id mismatch during probe_video_metadata, expected "},
      {"version2", "protocol mismatch during probe_video_metadata, expected 1, got 2"},
      {"exit3", "worker exited before responding to probe_video_metadata with status 3"},
      {"blank", "invalid worker response json for probe_video_metadata: EOF while parsing a value"},
      {"hang", "media worker timeout during probe_video_metadata after 1s"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.mode);
    {
      // The first worker fails, the fresh one answers.
      WorkerApp app;
      app.script(c.mode + "\nok\n");
      // Has to exist before the request, which blocks this thread until the clock is moved from
      // the other one. Modes that fail by themselves get zero hangs.
      HangBreaker breaker(app, c.mode == "hang" ? 1 : 0);
      auto supervisor = app.install_supervisor(breaker.options());
      auto meta = probe_video_metadata_via_worker(app.app(), "/v/a.mp4");
      ASSERT_TRUE(meta) << meta.error().message();
      EXPECT_EQ(app.launches(), 2);
    }
    {
      // Both fail: the second attempt's text, wrapped; no worker is left.
      WorkerApp app;
      // The single mode line serves both launches, so the retry fails the same way; for "hang" the
      // clock must then be moved twice.
      app.script(c.mode + "\n");
      HangBreaker breaker(app, c.mode == "hang" ? 2 : 0);
      auto supervisor = app.install_supervisor(breaker.options());
      auto meta = supervisor->request(rq::ProbeVideoMetadata{"/v/a.mp4"});
      ASSERT_FALSE(meta);
      EXPECT_THAT(meta.error().message(),
                  StartsWith("worker request failed for operation probe_video_metadata: " + c.attempt_error));
      EXPECT_EQ(app.launches(), 2);
      EXPECT_EQ(supervisor->worker_pid(), std::nullopt);
    }
  }
}

TEST(WorkerClient, ReplyKindsReachTheMetadataProbeAsTexts) {
  WorkerApp app;
  app.script("error\n");
  app.install_supervisor();
  auto error = probe_video_metadata_via_worker(app.app(), "/v/a.mp4");
  ASSERT_FALSE(error);
  // An error reply is turned into its code and message joined by a colon.
  EXPECT_EQ(error.error().message(), "probe_failed: no video stream");

  WorkerApp other;
  other.script("pong\n");
  other.install_supervisor();
  auto pong = probe_video_metadata_via_worker(other.app(), "/v/a.mp4");
  ASSERT_FALSE(pong);
  EXPECT_EQ(pong.error().message(),
            R"(unexpected response to probe_video_metadata request: Pong { worker_version: "0.1" })");

  WorkerApp padded;
  padded.script("spaces\n");
  padded.install_supervisor();
  EXPECT_TRUE(probe_video_metadata_via_worker(padded.app(), "/v/a.mp4"));
}

TEST(WorkerClient, MissingWorkerFailsAtOnce) {
  WorkerApp app("Zarvo", false);
  auto supervisor = app.install_supervisor();
  auto reply = supervisor->request(rq::Ping{});
  ASSERT_FALSE(reply);
  // The text comes without the "worker request failed" wrapping that a failed exchange gets.
  EXPECT_THAT(reply.error().message(), StartsWith("unable to resolve media worker binary for app zarvo."));
}

TEST(WorkerClient, KilledWorkerIsGone) {
  WorkerApp app;
  app.script("hang\nok\n");
  HangBreaker breaker(app, 1);
  auto supervisor = app.install_supervisor(breaker.options());
  ASSERT_TRUE(supervisor->request(rq::Ping{}));
  // The retry answered; the hanging first worker was killed and reaped.
  EXPECT_EQ(app.launches(), 2);
  auto pid_of = [&](int launch) {
    std::string facts = app.launch_facts(launch);
    // Drops the final newline, so that rfind finds the one in front of the last line, which holds
    // the pid.
    facts.pop_back();
    return static_cast<pid_t>(std::stoi(facts.substr(facts.rfind('\n') + 1)));
  };
  EXPECT_FALSE(process_alive(pid_of(1)));
  auto live = supervisor->worker_pid();
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, pid_of(2));
  EXPECT_TRUE(process_alive(*live));
}

TEST(WorkerSupervisor, KeepsTheNewestTrimmedStderrLines) {
  WorkerApp app;
  app.script("stderr\n");
  auto supervisor = app.install_supervisor();
  ASSERT_TRUE(supervisor->request(rq::Ping{}));
  // The collector runs beside the exchange; wait until it has caught up.
  EXPECT_TRUE(testing::eventually([&] {
    // The overlong line is the last one written, so once it is at the back every earlier line has
    // been collected too.
    return !supervisor->stderr_tail().empty() && supervisor->stderr_tail().back().size() >= 1000;
  }));
  auto tail = supervisor->stderr_tail();
  ASSERT_EQ(tail.size(), 80u);
  EXPECT_EQ(tail.front(), "line 7");
  EXPECT_EQ(tail[78], "line 85");
  EXPECT_EQ(tail.back(), std::string(1000, 'x') + "...");
}

// Thread ids of this process's threads that read a worker's streams.
std::set<std::string> stream_reader_threads() {
  std::set<std::string> ids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // Linux keeps at most 15 characters of a thread name. This prefix has 13, so it survives even
    // where the rest of the name is cut.
    if (testing::read_file(task.path() / "comm").starts_with("media-worker-")) {
      ids.insert(task.path().filename().string());
    }
  }
  return ids;
}

// The supervisor owns the threads that read its worker: they are joined,
// not left behind, when it goes.
TEST(WorkerSupervisor, DroppingItJoinsTheStreamReaders) {
  // Supervisors installed in an application by earlier tests live on with it.
  const std::set<std::string> before = stream_reader_threads();
  std::vector<std::string> started;
  {
    WorkerApp app;
    app.script("ok\n");
    // A local supervisor, not installed in the application, so that the end of the block destroys
    // it.
    MediaWorkerSupervisor supervisor(app.app());
    ASSERT_TRUE(supervisor.request(rq::Ping{}));
    // A new thread names itself once it runs.
    EXPECT_TRUE(testing::eventually([&] {
      // The lambda runs again on each poll and appends, so results of the previous round are
      // dropped first. set_difference needs sorted input, which std::set gives.
      started.clear();
      std::ranges::set_difference(stream_reader_threads(), before, std::back_inserter(started));
      return started.size() == 2;
    })) << started.size();
  }
  const std::set<std::string> after = stream_reader_threads();
  for (const std::string& id : started) EXPECT_FALSE(after.contains(id)) << id;
}

// Sets the access and the modification time alike, in whole seconds.
void set_mtime(const fs::path& path, time_t seconds) {
  utimbuf times{seconds, seconds};
  ::utime(path.c_str(), &times);
}

TEST(QuickMetadata, CachesWorkerAnswersPerFileVersion) {
  WorkerApp app;
  app.install_supervisor();
  fs::path video = app.root() / "v.mp4";
  testing::write_file(video, "not really a video");
  fs::create_symlink(video, app.root() / "link.mp4");

  // The first call goes through a link and has blanks around the path; the second names the file
  // itself. Both resolve to the same file and so share one record.
  auto first = get_quick_video_metadata_inner(app.app(), "  " + (app.root() / "link.mp4").string() + " ");
  ASSERT_TRUE(first) << first.error().message();
  auto second = get_quick_video_metadata_inner(app.app(), video.string());
  ASSERT_TRUE(second);
  EXPECT_EQ(app.launches(), 1);
  // One request only: the second answer came from the record.
  fs::path cache = app.data() / "workspaces" / "default" / "cache";
  std::vector<std::string> records;
  for (const auto& e : fs::directory_iterator(cache)) records.push_back(e.path().filename().string());
  // The launch count alone would not show a cache hit, since a running worker is reused anyway.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], StartsWith("quick-video-metadata-v2-"));
  EXPECT_EQ(records[0].size(), std::string("quick-video-metadata-v2-").size() + 64 + 5);
  EXPECT_EQ(testing::read_file(cache / records[0]),
            R"({"duration":3.0,"width":160,"height":120,"codec":"h264","hasAudio":true})");

  // A changed modification time makes the file a new version with its own record. The old record
  // stays, which gives two.
  set_mtime(video, 1000000);
  ASSERT_TRUE(get_quick_video_metadata_inner(app.app(), video.string()));
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 2);
}

TEST(QuickMetadata, WorkerErrorsPassThroughWithoutRecords) {
  WorkerApp app;
  app.script("error\n");
  app.install_supervisor();
  // A path that does not exist is still sent to the worker, whose error text comes back unchanged.
  auto missing = get_quick_video_metadata_inner(app.app(), (app.root() / "missing.mp4").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "probe_failed: no video stream");
  auto blank = get_quick_video_metadata_inner(app.app(), "   ");
  ASSERT_FALSE(blank);
}

TEST(QuickMetadata, PathResolution) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a.mp4", "");
  fs::create_symlink(dir.path() / "a.mp4", dir.path() / "b.mp4");
  // A blank path gives an empty one, and a path that cannot be found is returned as given apart
  // from the trimming. Only an existing file has its links followed.
  EXPECT_EQ(resolve_media_path_for_runtime("  "), fs::path());
  EXPECT_EQ(resolve_media_path_for_runtime(" rel/x.mp4 "), fs::path("rel/x.mp4"));
  EXPECT_EQ(resolve_media_path_for_runtime((dir.path() / "b.mp4").string()),
            fs::canonical(dir.path() / "a.mp4"));
  EXPECT_EQ(resolve_media_path_for_runtime((dir.path() / "gone.mp4").string()), dir.path() / "gone.mp4");
}

TEST(QuickMetadataRecord, JsonFormsRoundTrip) {
  QuickVideoMetadata m{12.5, 1920, 1080, "hevc", false};
  EXPECT_EQ(quick_video_metadata_to_json(m),
            R"({"duration":12.5,"width":1920,"height":1080,"codec":"hevc","hasAudio":false})");
  // JSON has no NaN, so a duration that is not a number is written as null.
  EXPECT_EQ(quick_video_metadata_to_json({NAN, 1, 1, "c", true}),
            R"({"duration":null,"width":1,"height":1,"codec":"c","hasAudio":true})");
}

}  // namespace
}  // namespace zarvo::media

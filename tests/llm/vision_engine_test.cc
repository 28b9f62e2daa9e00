/*
 * Takes the vision engine through loading, starting, describing, failing and unloading against a
 * fake server program whose behaviour each test scripts. FakeBundle supplies the program, its
 * library, a model and the app handle. A typical test loads the model, sets the script, starts the
 * server and then reads the child's recorded arguments and environment, the emitted events or the
 * process registry. The script has to be set before the start of the child it steers. Output,
 * readiness and exit are handled on other threads, so checks that depend on them poll with
 * eventually().
 */
#include "llm/vision_engine.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "llm/fake_bundle.h"

namespace zarvo::llm {
namespace {

using namespace std::chrono_literals;
using testing::FakeBundle;
namespace fs = std::filesystem;

// Short pauses keep the tests quick, while 500 attempts at 10 ms still leave a child about 5 s to
// become ready.
VisionTimings fast_timings() {
  VisionTimings t;
  t.readiness = {.interval = 10ms, .attempts = 500, .request_limit = 2000ms};
  t.health_limit = 2000ms;
  t.retry_pause = 5ms;
  return t;
}

// Members are destroyed in reverse order, so the engine goes first, while the bundle it uses and
// the log capture still exist.
struct VisionFixture : ::testing::Test {
  base::ScopedLogCapture logs;  // first: outlives the engine's threads
  FakeBundle bundle;
  std::unique_ptr<VisionEngine> engine =
      std::make_unique<VisionEngine>(bundle.app(), ai::ModelLock(), fast_timings());

  // Returns the payloads as JSON text in the order sent, so a comparison covers field order and
  // explicit nulls as well as values.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : bundle.events().events_named("engine-status-update")) {
      out.push_back(e.payload.dump());
    }
    return out;
  }
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const auto& e : bundle.events().events_named("vision-server-log")) {
      out.push_back(e.payload["message"]);
    }
    return out;
  }
};

// Nine option and value pairs. The port is the one number passed in and is turned into text; the
// host is fixed to loopback. Order matters because a later test reads single arguments by index.
TEST(VisionLaunchArgsTest, EighteenTextsInOrder) {
  EXPECT_EQ(build_llama_server_launch_args("/m/model.gguf", 8081, "512", "4096", "2"),
            (std::vector<std::string>{"-m", "/m/model.gguf", "--port", "8081", "--host",
                                      "127.0.0.1", "--n-gpu-layers", "99", "-b", "512",
                                      "--ctx-size", "4096", "--parallel", "2",
                                      "--image-min-tokens", "1024", "--timeout", "600"}));
}

// Follows status() and the emitted events side by side, because the two do not always give the
// same reason for the same moment.
TEST_F(VisionFixture, StatusTableThroughTheLifecycle) {
  auto s = engine->status();
  EXPECT_EQ(s.warm_state, "cold");
  EXPECT_EQ(s.cold_start_reason, "model_unloaded");
  EXPECT_FALSE(s.loaded_model);
  EXPECT_FALSE(s.is_running);
  EXPECT_TRUE(engine->is_available());
  EXPECT_FALSE(engine->is_loaded());

  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  s = engine->status();
  EXPECT_EQ(s.warm_state, "cold");
  // Loading a model only records it. The state stays cold, and the reason moves from
  // "model_unloaded" to "server_down".
  EXPECT_EQ(s.cold_start_reason, "server_down");
  EXPECT_EQ(s.loaded_model, "model-q4.gguf");

  // Two busy answers before the 200 make the start go through polling instead of succeeding on the
  // first request.
  bundle.script({{"health", {503, 503, 200}}});
  auto port = engine->ensure_server_running();
  ASSERT_TRUE(port) << port.error().message();
  s = engine->status();
  EXPECT_EQ(s.warm_state, "hot");
  EXPECT_FALSE(s.cold_start_reason);
  EXPECT_TRUE(s.is_running);
  EXPECT_TRUE(engine->is_loaded());
  ASSERT_EQ(bundle.registry().size(), 1u);
  EXPECT_EQ(bundle.registry()[0].kind, runtime::SidecarKind::kVisionLlamaServer);
  EXPECT_EQ(bundle.registry()[0].binary_path, "llama-server");

  // The warming event goes out before the server is ready and carries the text "Loading model..."
  // where the hot event has the file name.
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{
                R"({"coldStartReason":"model_unloaded","engine":"vision","isRunning":false,"loadedModel":"Loading model...","warmState":"warming"})",
                R"({"coldStartReason":null,"engine":"vision","isRunning":true,"loadedModel":"model-q4.gguf","warmState":"hot"})"}));
  // The poller sends "vision-server-ready" after it wakes the waiters, so the
  // event may trail the return of ensure_server_running by a moment.
  ASSERT_TRUE(FakeBundle::eventually(
      [&] { return bundle.events().events_named("vision-server-ready").size() == 1u; }));

  // Dropping the start events leaves the unload event as the only one to compare below.
  bundle.events().clear();
  engine->unload_model();
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{
                R"({"coldStartReason":"model_unloaded","engine":"vision","isRunning":false,"loadedModel":null,"warmState":"cold"})"}));
  // The registry entry is removed when the child's exit is noticed, which may be after
  // unload_model() has returned.
  EXPECT_TRUE(FakeBundle::eventually([&] { return bundle.registry().empty(); }));
  s = engine->status();
  // Unloading stops the server but keeps the model path, so status() says "server_down" although
  // the event just sent says "model_unloaded". A later start can therefore work without another
  // load.
  EXPECT_EQ(s.warm_state, "cold");
  EXPECT_EQ(s.cold_start_reason, "server_down");
  EXPECT_EQ(engine->model_path(), bundle.model());
}

// In a folder the mmproj file becomes the projector and the other GGUF file the model, whatever
// order the folder lists them in.
TEST_F(VisionFixture, LoadModelChoosesModelAndProjector) {
  auto folder = bundle.path("vlm");
  fs::create_directories(folder);
  std::ofstream(folder / "model-q4.gguf") << "x";
  std::ofstream(folder / "mmproj-f16.gguf") << "x";
  ASSERT_TRUE(engine->load_model(folder.string()));
  EXPECT_EQ(engine->model_path(), folder / "model-q4.gguf");
  EXPECT_EQ(engine->mmproj_path(), folder / "mmproj-f16.gguf");

  // A file path finds the projector beside it; the same file written with a
  // doubled separator changes nothing.
  ASSERT_TRUE(engine->load_model((folder / "model-q4.gguf").string()));
  EXPECT_EQ(engine->mmproj_path(), folder / "mmproj-f16.gguf");
  ASSERT_TRUE(engine->load_model(folder.string() + "//model-q4.gguf"));
  EXPECT_TRUE(logs.sink().contains("[TIME] Vision model already loaded. Skipping."));

  // This model has no projector beside it, so the one found earlier must be cleared and not passed
  // along with the wrong model.
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  EXPECT_EQ(engine->mmproj_path(), std::nullopt);

  // A projector alone does not count as a model, and the extension is matched in lower case, so
  // "model.GGUF" is not found either.
  const std::vector<std::pair<std::string, std::vector<std::string>>> failing = {
      {"only-projector", {"mmproj-only.gguf"}}, {"upper", {"model.GGUF"}}};
  for (const auto& [name, files] : failing) {
    auto dir = bundle.path(name);
    fs::create_directories(dir);
    for (const auto& f : files) std::ofstream(dir / f) << "x";
    auto r = engine->load_model(dir.string());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "No GGUF model found in " + dir.string());
  }
  auto missing = engine->load_model(bundle.path("nope.gguf").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Model path does not exist: " + bundle.path("nope.gguf").string());
  // None of the failed loads may replace the model that was loaded before them.
  EXPECT_EQ(engine->model_path(), bundle.model());
}

TEST_F(VisionFixture, ArgumentsAndLibraryEnvironmentOfTheChild) {
  for (bool with_projector : {false, true}) {
    SCOPED_TRACE(with_projector);
    if (with_projector) {
      std::ofstream(bundle.path("models/mmproj-f16.gguf")) << "x";
      // A new engine has no model yet. The old one would take the same path as already loaded and
      // skip the search that finds the new projector file.
      engine = std::make_unique<VisionEngine>(bundle.app(), ai::ModelLock(), fast_timings());
    }
    ASSERT_TRUE(engine->load_model(bundle.model().string()));
    bundle.script({});
    ::setenv("LD_LIBRARY_PATH", "/somewhere/else", 1);
    auto port = engine->ensure_server_running();
    ::unsetenv("LD_LIBRARY_PATH");
    ASSERT_TRUE(port) << port.error().message();
    auto record = bundle.record();
    auto args = record["argv"].get<std::vector<std::string>>();
    // The projector adds one pair at the end, 18 + 2 = 20, so the indexes used for the other
    // arguments hold in both rounds.
    ASSERT_EQ(args.size(), with_projector ? 20u : 18u);
    EXPECT_EQ(args[1], bundle.model().string());
    // The port handed to the caller has to be the one the child was told to listen on.
    EXPECT_EQ(args[3], std::to_string(*port));
    EXPECT_EQ(args[16], "--timeout");
    if (with_projector) {
      EXPECT_EQ(args[18], "--mmproj");
      EXPECT_EQ(args[19], bundle.path("models/mmproj-f16.gguf").string());
    }
    // The child gets the bundle's folder in place of the value set in this process, not joined to
    // it, so libraries from elsewhere cannot be picked up first.
    EXPECT_EQ(record["env"]["LD_LIBRARY_PATH"], bundle.binaries_dir().string());
  }
}

// Each start gets a fresh key through the environment, never the argument
// list or the log, and every request (readiness polls, the cached server's
// health check, the description itself) carries it.
TEST_F(VisionFixture, EachStartHasItsOwnSecretKeyOnEveryRequest) {
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  bundle.script({{"health", {503, 200}}});
  // Describing starts the server, so the script's 503 and 200 go to readiness polls. The second
  // call finds a running server and checks its health first.
  auto described = engine->describe_images_from_memory({}, "p");
  ASSERT_TRUE(described) << described.error().message();
  ASSERT_TRUE(engine->describe_images_from_memory({}, "p"));
  const nlohmann::json record = bundle.record();
  const std::string key = record["env"].value("LLAMA_API_KEY", "");
  // 64 lower-case hex digits stand for 32 bytes.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  for (const auto& arg : record["argv"]) EXPECT_EQ(arg.get<std::string>().find(key), std::string::npos);
  EXPECT_TRUE(bundle.rejected().empty());

  // The path survives unloading, so the next start needs no load, but it launches a new process
  // and must create another key.
  engine->unload_model();
  ASSERT_TRUE(engine->ensure_server_running());
  const std::string second = bundle.record()["env"].value("LLAMA_API_KEY", "");
  EXPECT_EQ(second.size(), 64u);
  EXPECT_NE(second, key);
  EXPECT_TRUE(bundle.rejected().empty());
  EXPECT_FALSE(logs.sink().contains(key));
  EXPECT_FALSE(logs.sink().contains(second));
}

// A cached server is asked for its health before reuse. The first half makes that check fail and
// expects a restart; the second makes it pass and expects the same port.
TEST_F(VisionFixture, HealthyServerIsReusedAndAnUnhealthyOneRestarted) {
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  // Ready on the first poll, then busy for every later check.
  bundle.script({{"health", {200, 503}}});
  auto first = engine->ensure_server_running();
  ASSERT_TRUE(first);
  // The process id is copied now because the registry entry will be replaced by the restarted
  // child's.
  auto first_pid = bundle.registry().at(0).pid;

  // The running child keeps the script it started with and answers 503 to the next check, while
  // its replacement answers 200.
  bundle.script({{"health", {200}}});
  auto second = engine->ensure_server_running();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(logs.sink().contains(fmt::format(
      "[Vision] Cached server on port {} is not healthy, restarting...", *first)));
  // The old child's exit watcher must leave the new child's cells alone.
  ASSERT_TRUE(FakeBundle::eventually([&] {
    auto records = bundle.registry();
    return records.size() == 1 && records[0].pid != first_pid;
  }));
  // Leaves time for a late exit notice from the old child; if it cleared the shared state,
  // is_loaded() would turn false here.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(engine->is_loaded());
  auto third = engine->ensure_server_running();
  ASSERT_TRUE(third);
  // An unchanged port shows that the third call reused the second server.
  EXPECT_EQ(*third, *second);
}

// Covers two failures: a child that starts but ends before it is ready, and a program that cannot
// be started. Both make the engine unavailable, yet their events differ in the error prefix and in
// loadedModel.
TEST_F(VisionFixture, SpawnAndReadinessFailuresCarryTheirPayloads) {
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  // A child that ends before answering.
  bundle.script({{"mode", "none"}, {"exit_after_ms", 50}, {"exit_code", 1}});
  // The child exits after about 50 ms with code 1 and never listens. The exit text has to reach
  // this caller long before polling would time out.
  auto failed = engine->ensure_server_running();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Failed to start Vision Server: Process exited with status: exit status: 1");
  EXPECT_FALSE(engine->is_available());
  // The returned error and the event wrap the same exit text in different sentences, so a change
  // to one wording does not cover the other.
  EXPECT_EQ(statuses().back(),
            R"({"coldStartReason":"server_start_failed","engine":"vision","error":"Vision server failed to become ready: Process exited with status: exit status: 1","isRunning":false,"loadedModel":"model-q4.gguf","warmState":"cold"})");
  auto s = engine->status();
  EXPECT_EQ(s.warm_state, "cold");
  EXPECT_EQ(s.cold_start_reason, "server_start_failed");

  // The same model again makes the engine available; a program that cannot
  // be executed fails the spawn.
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  EXPECT_TRUE(engine->is_available());
  fs::remove(bundle.executable());
  // The file exists again, so the lookup by name succeeds and the failure comes from executing it.
  // The mode set below has no execute bit.
  std::ofstream(bundle.executable()) << "not a program";
  ::chmod(bundle.executable().c_str(), 0644);
  bundle.events().clear();
  auto spawn = engine->ensure_server_running();
  ASSERT_FALSE(spawn);
  EXPECT_TRUE(spawn.error().message().starts_with(
      "Vision server unavailable: Failed to spawn llama-server: "))
      << spawn.error().message();
  EXPECT_FALSE(engine->is_available());
  auto payload = nlohmann::json::parse(statuses().back());
  EXPECT_EQ(payload["coldStartReason"], "server_start_failed");
  // A failed spawn reports no model, whereas the readiness failure above still named
  // "model-q4.gguf".
  EXPECT_EQ(payload["loadedModel"], nullptr);
  EXPECT_TRUE(payload["error"].get<std::string>().starts_with(
      "Vision server unavailable: llama-server could not be started: Failed to spawn"));
  EXPECT_EQ(engine->status().cold_start_reason, "server_start_failed");
}

// Shows the order of the checks before a spawn: app handle, model, program, library. With just the
// library gone its message appears; once the program is gone too, the program's message takes
// over.
TEST_F(VisionFixture, EarlyFailures) {
  VisionEngine no_app(std::nullopt, ai::ModelLock(), fast_timings());
  EXPECT_EQ(no_app.ensure_server_running().error().message(), "App handle not set");
  EXPECT_EQ(engine->ensure_server_running().error().message(), "Model not loaded");
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  fs::remove(bundle.binaries_dir() / "libllama.so");
  EXPECT_EQ(engine->ensure_server_running().error().message(),
            "missing bundled libllama.so library for vision sidecar");
  fs::remove(bundle.executable());
  EXPECT_EQ(engine->ensure_server_running().error().message(),
            "Vision binary not found for sidecar id 'llama-server' (expected "
            "llama-server-x86_64-unknown-linux-gnu)");
  // These failures come before any process is started and do not mark the engine unavailable,
  // unlike a failed spawn.
  EXPECT_TRUE(engine->is_available());
}

// The starting message plus four mapped lines make the five events expected. The blank line gives
// none, and lines after the invalid one are drained without being mapped.
TEST_F(VisionFixture, OutputLinesMapToLogEventsAndABadLineStopsOnlyTheMapping) {
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  // The first line holds two known phrases, and the model loading phrase wins over "HTTP server
  // listening". The last line has just the latter and gives "Vision Server Ready".
  bundle.script({{"stdout_lines",
                  {"llama_model_load: x HTTP server listening", "llava_init ok", "   ",
                   "main: HTTP server listening"}},
                 {"stderr_lines", {"srv load model: begin"}},
                 {"invalid_utf8_line", true},
                 // More than a pipe holds: the child only gets to listen if the
                 // watcher keeps draining after the bad line.
                 {"flood_bytes", 256 * 1024}});
  auto port = engine->ensure_server_running();
  ASSERT_TRUE(port) << port.error().message();
  // Waits for the fifth event, then a little longer, so that a surplus event would also be caught
  // by the comparison.
  ASSERT_TRUE(FakeBundle::eventually([&] { return log_messages().size() >= 5; }));
  std::this_thread::sleep_for(50ms);
  auto messages = log_messages();
  EXPECT_EQ(messages.front(), "Starting Vision Server...");
  // The child's two output streams have no fixed order between them, so everything after the first
  // message is compared without order but with duplicates counted.
  std::multiset<std::string> rest(messages.begin() + 1, messages.end());
  EXPECT_EQ(rest, (std::multiset<std::string>{"Loading model weights...", "Initializing VLM...",
                                              "Vision Server Ready", "Loading model..."}));
}

}  // namespace
}  // namespace zarvo::llm

namespace zarvo::llm {
namespace {

// status() is read on this thread while another is still inside ensure_server_running(). If it
// waited for the start to finish, the warming state would never be seen.
TEST_F(VisionFixture, StatusReadsWarmingWhileTheServerLoads) {
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  // 60 busy answers at 10 ms apart keep the server loading for roughly 0.6 s, which is wide enough
  // for repeated status reads.
  std::vector<int> health(60, 503);
  health.push_back(200);
  bundle.script({{"health", health}});
  // The starter thread writes this and the test reads it after the join, so it needs no lock.
  std::optional<Result<std::uint16_t>> started;
  std::thread starter([&] { started = engine->ensure_server_running(); });
  bool saw_warming = FakeBundle::eventually([&] {
    auto s = engine->status();
    return s.warm_state == "warming" && s.cold_start_reason == "model_unloaded" &&
           !s.is_running && !engine->is_loaded();
  });
  // The join comes before the checks because a fatal assertion returns at once, and destroying a
  // thread that is still joinable ends the program.
  starter.join();
  EXPECT_TRUE(saw_warming);
  // Two conditions: the thread stored a result, and that result is a success.
  ASSERT_TRUE(started && *started);
  EXPECT_EQ(engine->status().warm_state, "hot");
}

}  // namespace
}  // namespace zarvo::llm

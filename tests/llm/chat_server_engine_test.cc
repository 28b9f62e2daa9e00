/*
 * Runs the chat engine against a fake server bundle whose behaviour each test scripts: health
 * answers, exits, stderr lines, a taken port. The usual path is to load a model, set the script,
 * call ensure_server_running, and then compare the engine's status and failure state with what the
 * bundle recorded. The model has to be loaded first, or the start is refused. Cooldowns run on a
 * manual clock and pass without waiting, while child processes start and end in real time, so
 * their effects are polled for.
 */
#include "llm/chat_server_engine.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "concurrency/priority.h"
#include "llm/fake_bundle.h"
#include "platform/net/http_client.h"
#include "runtime/sidecar_budget.h"
#include "support/priority_probe.h"

namespace zarvo::llm {
namespace {

using namespace std::chrono_literals;
using testing::FakeBundle;
namespace fs = std::filesystem;

// The wait is 30 s times 2 to the power of the count, capped at 900 s: a count of 4 gives 480, and
// 5 would give 960 and is cut to 900. The largest count checks that the doubling cannot overflow.
TEST(ChatCooldownTest, DoublesFromThirtySecondsUpToFifteenMinutes) {
  const std::vector<std::pair<std::uint32_t, int>> cases = {
      {0, 30}, {1, 60}, {2, 120}, {3, 240}, {4, 480}, {5, 900}, {10, 900}, {UINT32_MAX, 900}};
  for (auto [count, seconds] : cases) {
    EXPECT_EQ(next_cooldown(count), std::chrono::seconds(seconds)) << count;
  }
}

// The engine is built last, because make_engine reads the bundle and the clock, and it is
// destroyed first, while both still exist.
struct ChatFixture : ::testing::Test {
  base::ScopedLogCapture logs;  // first: outlives the engine's threads
  FakeBundle bundle;
  std::shared_ptr<concurrency::ManualClock> clock = std::make_shared<concurrency::ManualClock>();
  std::unique_ptr<ChatLlamaServerEngine> engine = make_engine();

  // Readiness is polled every 10 ms for up to 500 attempts, so about 5 s of pauses pass before a
  // start gives up.
  std::unique_ptr<ChatLlamaServerEngine> make_engine() {
    ChatTimings t;
    t.readiness = {.interval = 10ms, .attempts = 500, .request_limit = 2000ms};
    t.health_limit = 2000ms;
    t.model_change_pause = 1ms;
    // The engine shares the fixture's clock, so advancing it in a test moves the engine's
    // cooldown.
    t.clock = clock;
    return std::make_unique<ChatLlamaServerEngine>(bundle.app(), ai::ModelLock(), t);
  }
  // Each preflight leaves one line in this file. Before the first run the file cannot be opened,
  // the loop does not start and the result is 0.
  int preflight_runs() const {
    std::ifstream in(bundle.path("versions"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Taken by value so that the log path can be added. An argument of {} arrives as a JSON null,
  // which the first [] turns into an object.
  void script(nlohmann::json s) {
    s["version_log"] = bundle.path("versions").string();
    bundle.script(std::move(s));
  }
};

TEST_F(ChatFixture, CooldownGrowsOnAManualClockAndRefusesStarts) {
  for (std::uint32_t k = 1; k <= 7; ++k) {
    engine->mark_sidecar_failure("boom");
    auto st = engine->failure_state();
    EXPECT_EQ(st.consecutive_failures, k);
    // Failure k waits 30 << (k - 1) seconds: 30 for the first, 480 for the fifth, and 900 instead
    // of 960 for the sixth.
    EXPECT_EQ(*st.cooldown_until - *st.last_failure_at,
              std::chrono::seconds(std::min(30 << (k - 1), 900)))
        << k;
  }
  // Clears the count, so the next failure waits 30 s again and not 900.
  engine->mark_sidecar_available();
  engine->mark_sidecar_failure("boom");
  // Leaves 29.9 s of the 30, which the message below shows cut down to whole seconds, 29.
  clock->advance(100ms);
  auto refused = engine->ensure_server_running();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Chat sidecar unavailable (cooldown 29s): boom");
  // At 30.1 s the cooldown is over and the call reaches the next check. No model was loaded, so
  // the earlier refusal also shows that the cooldown is tested before the model.
  clock->advance(30s);
  EXPECT_EQ(engine->ensure_server_running().error().message(), "Model not loaded");
}

TEST_F(ChatFixture, StartsWithTheExactArgumentsAndChecksTheExecutableOncePerKey) {
  auto s = engine->status();
  EXPECT_EQ(s.warm_state, "cold");
  EXPECT_EQ(s.cold_start_reason, "model_unloaded");
  EXPECT_FALSE(s.loaded_model);

  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  EXPECT_EQ(engine->status().cold_start_reason, "server_down");
  script({});
  ASSERT_TRUE(engine->ensure_server_running());
  s = engine->status();
  EXPECT_EQ(s.warm_state, "hot");
  EXPECT_TRUE(s.is_running);
  EXPECT_FALSE(s.cold_start_reason);
  EXPECT_EQ(s.loaded_model, "model-q4.gguf");
  EXPECT_TRUE(engine->is_server_hot());
  EXPECT_EQ(preflight_runs(), 1);

  auto record = bundle.record();
  auto args = record["argv"].get<std::vector<std::string>>();
  auto budget = runtime::compute_sidecar_launch_budget(runtime::get_performance_profile(),
                                                       runtime::get_custom_performance_settings(),
                                                       runtime::detected_profile());
  // Fatal on a mismatch, because args[3] is read right after.
  ASSERT_EQ(args.size(), 17u);
  // The port is chosen at run time, so args[3] is compared with itself; the other arguments are
  // pinned by value and position.
  EXPECT_EQ(args, (std::vector<std::string>{"-m", bundle.model().string(), "--port", args[3],
                                            "--host", "127.0.0.1", "--n-gpu-layers", "99",
                                            "--ctx-size", std::to_string(budget.ctx),
                                            "--parallel", std::to_string(budget.parallel),
                                            "--cache-ram", std::to_string(budget.cache_ram_mb),
                                            "--jinja", "--timeout", "3600"}));
  EXPECT_EQ(record["env"]["LD_LIBRARY_PATH"], bundle.binaries_dir().string());
  ASSERT_EQ(bundle.registry().size(), 1u);
  EXPECT_EQ(bundle.registry()[0].kind, runtime::SidecarKind::kChatLlamaServer);

  // A stop by the engine itself is no failure; the next start skips the
  // preflight of the same executable and library folder.
  ASSERT_TRUE(engine->shutdown());
  EXPECT_TRUE(logs.sink().contains("[Chat] Shutting down Chat Engine..."));
  // The child's exit is noticed on another thread, after shutdown may have returned, so both the
  // registry and the status are polled.
  ASSERT_TRUE(FakeBundle::eventually([&] { return bundle.registry().empty(); }));
  ASSERT_TRUE(FakeBundle::eventually([&] { return engine->status().warm_state == "cold"; }));
  EXPECT_EQ(engine->failure_state().consecutive_failures, 0u);
  ASSERT_TRUE(engine->ensure_server_running());
  EXPECT_EQ(preflight_runs(), 1);
  EXPECT_EQ(engine->preflight_keys().size(), 1u);

  // Another library folder is another key, so the check runs again.
  ASSERT_TRUE(engine->shutdown());
  ASSERT_TRUE(FakeBundle::eventually([&] { return engine->status().warm_state == "cold"; }));
  // Moving the library makes the engine pick its new folder, which changes the preflight key and
  // the LD_LIBRARY_PATH of the child.
  fs::rename(bundle.binaries_dir() / "libllama.so",
             bundle.resources() / "binaries" / "libllama.so");
  ASSERT_TRUE(engine->ensure_server_running());
  EXPECT_EQ(preflight_runs(), 2);
  // The first key is kept beside the new one.
  EXPECT_EQ(engine->preflight_keys().size(), 2u);
  EXPECT_EQ(bundle.record()["env"]["LD_LIBRARY_PATH"],
            (bundle.resources() / "binaries").string());
}

// Each start gets a fresh key, through the environment (not the argument
// list anyone can read, nor the log), and every request of the engine
// carries it; the server refuses one without it.
TEST_F(ChatFixture, EachStartHasItsOwnSecretKeyOnEveryRequest) {
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  script({});
  ::setenv("LLAMA_ARG_API_KEY_FILE", bundle.path("keys").c_str(), 1);
  ASSERT_TRUE(engine->ensure_server_running());  // readiness polls
  ::unsetenv("LLAMA_ARG_API_KEY_FILE");
  ASSERT_TRUE(engine->ensure_server_running());  // the cached server's health check
  const nlohmann::json record = bundle.record();
  // A missing variable reads as an empty string and fails the length check below instead of
  // throwing.
  const std::string key = record["env"].value("LLAMA_API_KEY", "");
  // 64 lowercase hex digits, which spell 32 bytes.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  // The variable was set in this process during the launch, so its absence here shows that the
  // engine strips it from the child's environment.
  EXPECT_FALSE(record["env"].contains("LLAMA_ARG_API_KEY_FILE"));
  for (const auto& arg : record["argv"]) EXPECT_EQ(arg.get<std::string>().find(key), std::string::npos);
  auto endpoint = engine->server_endpoint();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->api_key, key);
  EXPECT_EQ(endpoint->port, engine->server_port());
  // No request so far came without the key, neither the readiness polls nor the health check of
  // the cached server.
  EXPECT_TRUE(bundle.rejected().empty());

  // A request without the key gets 401. The HTTP call itself counts as a success, so the status
  // has to be checked separately. The entry this adds shows that the empty list above was not
  // empty for want of recording.
  auto bare = platform::net::http_get(fmt::format("http://127.0.0.1:{}/health", endpoint->port));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->status, 401);
  EXPECT_EQ(bundle.rejected(), std::vector<std::string>{"/health"});

  ASSERT_TRUE(engine->shutdown());
  ASSERT_TRUE(FakeBundle::eventually([&] { return engine->status().warm_state == "cold"; }));
  ASSERT_TRUE(engine->ensure_server_running());
  const std::string second = bundle.record()["env"].value("LLAMA_API_KEY", "");
  EXPECT_EQ(second.size(), 64u);
  EXPECT_NE(second, key);
  EXPECT_FALSE(logs.sink().contains(key));
  EXPECT_FALSE(logs.sink().contains(second));
}

// The port is picked free, released and only then bound by the child: a
// local process that takes it first must get neither a request nor the key,
// and the start fails instead of trusting its answers.
TEST_F(ChatFixture, AProcessSquattingThePortGetsNothingAndTheStartFails) {
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  script({{"squat", true}});
  auto started = engine->ensure_server_running();
  ASSERT_FALSE(started) << "a squatter's answers were taken for the server's";
  EXPECT_NE(started.error().message().find("held by another process"), std::string::npos)
      << started.error().message();
  // Request paths sent to the squatter would be listed in this file, so a first line of any kind
  // means that something reached it.
  std::ifstream squatted(bundle.record_file().string() + ".squatted");
  std::string path;
  EXPECT_FALSE(std::getline(squatted, path)) << "the squatter was sent " << path;
  EXPECT_FALSE(engine->is_server_hot());
}

// The server outlives the request that starts it: started by a background
// job, it still serves interactive chats at normal priority.
TEST_F(ChatFixture, AServerStartedByABackgroundThreadRunsAtNormalPriority) {
  concurrency::prepare_normal_priority_threads();
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  script({});
  // On Linux a child inherits the nice value of the thread that forks it, and an unprivileged
  // process cannot normally raise its priority again. Starting from a lowered thread is therefore
  // the case that could leave the server slow.
  std::thread background([&] {
    concurrency::set_current_thread_priority(concurrency::kBackgroundPriority);
    EXPECT_TRUE(engine->ensure_server_running());
  });
  // The join comes first so that the start is complete and the registry holds the server's pid.
  background.join();
  const auto registry = bundle.registry();
  ASSERT_EQ(registry.size(), 1u);
  const auto seen = zarvo::testing::seen_process_priority(static_cast<pid_t>(registry[0].pid));
  EXPECT_TRUE(seen.normal()) << zarvo::testing::describe(seen);
}

TEST_F(ChatFixture, HealthyServerIsReusedAndAnUnhealthyOneRestarted) {
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  // The answers are used up in order: the first by the readiness poll, the second by the reuse
  // check, and the 503 by the third call.
  script({{"health", {200, 200, 503}}});
  ASSERT_TRUE(engine->ensure_server_running());
  auto first = bundle.registry().at(0).pid;
  ASSERT_TRUE(engine->ensure_server_running());  // second 200: reused
  EXPECT_EQ(bundle.registry().at(0).pid, first);
  // Applies to the next launch. The running server keeps the list it started with, so it still
  // answers 503.
  script({});
  ASSERT_TRUE(engine->ensure_server_running());  // 503: restarted
  // Waits until the old entry is gone and the new one is there; in between, the registry may hold
  // another number of entries.
  ASSERT_TRUE(FakeBundle::eventually([&] {
    auto r = bundle.registry();
    return r.size() == 1 && r[0].pid != first;
  }));
  // Leaves time for late handling of the old child's exit, which must neither mark the new server
  // as down nor count as a failure.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(engine->is_server_hot());
  EXPECT_EQ(engine->failure_state().consecutive_failures, 0u);
}

TEST_F(ChatFixture, PreflightFailureIsRecordedWithACooldown) {
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  // The padding around the stderr text checks that it is trimmed before it goes into the message.
  script({{"version_exit", 3}, {"version_stderr", "  cannot load libllama  "}});
  auto r = engine->ensure_server_running();
  ASSERT_FALSE(r);
  const std::string inner =
      "preflight failed for llama-server-x86_64-unknown-linux-gnu (status=exit status: 3): "
      "cannot load libllama";
  EXPECT_EQ(r.error().message(), "Chat sidecar unavailable: " + inner);
  // The stored error lacks the "Chat sidecar unavailable" prefix, so later refusals can add it
  // without repeating it.
  EXPECT_EQ(engine->failure_state().last_error, inner);
  // A failed preflight is not remembered as passed, so a later start has to run it again.
  EXPECT_TRUE(engine->preflight_keys().empty());
  // The manual clock has not moved, so the full 30 s remain.
  EXPECT_TRUE(engine->ensure_server_running().error().message().starts_with(
      "Chat sidecar unavailable (cooldown 30s): "));
}

TEST_F(ChatFixture, IncompatibleModelLineOnStderrEndsTheStart) {
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  // Health never turns good, so without the stderr line the start would poll until its attempts
  // ran out. The blank line must not end it, and the reported line is trimmed but keeps its
  // capitals.
  script({{"health", {503}},
          {"stderr_lines", {"", "  error: Unknown Model Architecture: 'foo'  "}}});
  auto r = engine->ensure_server_running();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Failed to start Chat Server: error: Unknown Model Architecture: 'foo'");
  EXPECT_EQ(engine->status().warm_state, "cold");
}

TEST_F(ChatFixture, AbnormalExitIsRecordedAndAStubbornChildIsKilled) {
  ASSERT_TRUE(engine->load_model(bundle.model().string()));
  // The server comes up first and is killed by a signal 300 ms later, so the failure happens
  // outside any start call.
  script({{"exit_after_ms", 300}, {"exit_signal", 9}});
  ASSERT_TRUE(engine->ensure_server_running());
  ASSERT_TRUE(FakeBundle::eventually([&] { return engine->failure_state().unavailable; }));
  auto st = engine->failure_state();
  EXPECT_EQ(st.last_error, "Process exited with status: signal: 9 (SIGKILL)");
  EXPECT_EQ(*st.cooldown_until - *st.last_failure_at, 30s);
  EXPECT_EQ(engine->status().warm_state, "cold");

  // A model change clears the record; a child that ignores SIGTERM is
  // killed after the grace period and that stop is not counted.
  std::ofstream(bundle.path("models/other.gguf")) << "GGUF";
  // Also needed for the next start: the clock stands still, so the 30 s cooldown would otherwise
  // refuse it.
  ASSERT_TRUE(engine->load_model(bundle.path("models/other.gguf").string()));
  EXPECT_FALSE(engine->failure_state().unavailable);
  script({{"ignore_sigterm", true}});
  ASSERT_TRUE(engine->ensure_server_running());
  ASSERT_TRUE(engine->shutdown());
  // The exit status is the same as in the crash above. What differs is that the engine asked for
  // this stop, so the failure state must stay clear.
  ASSERT_TRUE(FakeBundle::eventually([&] {
    return logs.sink().contains("[Chat] Process exited with status: signal: 9 (SIGKILL)") &&
           bundle.registry().empty();
  }));
  EXPECT_FALSE(engine->failure_state().unavailable);
  ASSERT_TRUE(engine->shutdown());  // nothing left to stop
}

}  // namespace
}  // namespace zarvo::llm

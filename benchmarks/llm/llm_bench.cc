// Generation speed of the in-process text model against llama-server on the
// same GGUF file, prompt and token count, in one run:
//  - LlmEngine: greedy generation through libllama; generated tokens per
//    second from the first token event to the last (prompt decoding is not
//    counted), plus the whole call's rate;
//  - llama-server: the same file started as a child with the thread count
//    our contexts get, asked for the same number of tokens greedily; its own
//    reported generation rate ("predicted_per_second").
// The goal is the engine within 10% of llama-server.
//
// The model is a generated ~20M-parameter llama GGUF (random weights,
// F16), unless --model=FILE names a real one (a chat model of the catalog
// placed in the models folder, say).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "llm/llm_engine.h"
#include "platform/net/free_port.h"
#include "platform/net/http_client.h"
#include "platform/process/command.h"
#include "platform/shell/app_handle.h"
#include "platform/system/command_runner.h"

namespace zarvo::llm {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kGenerated = 128;
constexpr const char* kPrompt =
    "<|im_start|>user\nDescribe a quiet harbour at dawn in one sentence.<|im_end|>\n"
    "<|im_start|>assistant\n";

std::string g_model;
double g_engine_rate = 0;
double g_server_rate = 0;
std::string g_engine_text;
std::string g_server_text;

fs::path work_dir() { return fs::temp_directory_path() / fmt::format("zarvo-llm-bench-{}", ::getpid()); }

const std::string& model_path() {
  static const std::string path = [] {
    if (!g_model.empty()) return g_model;
    fs::create_directories(work_dir());
    const fs::path out = work_dir() / "random-20m.gguf";
    platform::system::SystemCommandRunner runner;
    auto run = runner.run({ZARVO_FIXTURE_PYTHON, ZARVO_GGUF_FIXTURE_SCRIPT, "--kind", "random",
                           "--out", out.string()},
                          std::chrono::minutes(5));
    if (!run || !run->success()) {
      fmt::print(stderr, "GGUF fixture script failed: {}\n",
                 run ? run->stderr_data : run.error().message());
      std::exit(1);
    }
    return out.string();
  }();
  return path;
}

// Times of the token events of one generation.
class TokenClock final : public platform::shell::EventSink {
 public:
  Status emit(std::string_view name, const nlohmann::ordered_json&) override {
    if (name != "llm-token") return ok();
    std::lock_guard lock(mu_);
    times_.push_back(SteadyClock::now());
    return ok();
  }
  std::vector<SteadyClock::time_point> take() {
    std::lock_guard lock(mu_);
    return std::exchange(times_, {});
  }

 private:
  std::mutex mu_;
  std::vector<SteadyClock::time_point> times_;  // guarded by mu_
};

class ServerChild {
 public:
  static Result<ServerChild> start(const std::string& model, std::uint16_t port, int threads) {
    platform::process::Command command(LLAMA_SERVER_PROGRAM);
    command.args({"-m", model, "--host", "127.0.0.1", "--port", std::to_string(port), "-c", "4096",
                  "-b", "4096", "-ngl", "99", "-np", "1", "-t", std::to_string(threads), "-tb",
                  std::to_string(threads)});
    command.set_stdout(platform::process::Stdio::null()).set_stderr(platform::process::Stdio::null());
    ZARVO_ASSIGN_OR_RETURN(auto child, command.spawn());
    return ServerChild(std::move(child), port);
  }
  ServerChild(ServerChild&&) = default;
  ~ServerChild() {
    if (child_) {
      if (auto stopped = child_->terminate_then_kill(std::chrono::seconds(5)); !stopped) {
        fmt::print(stderr, "llama-server did not stop: {}\n", stopped.error().message());
      }
    }
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  Status wait_ready() const {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(120);
    while (SteadyClock::now() < deadline) {
      auto health = platform::net::http_get(url("/health"), {.total_limit = std::chrono::seconds(2)});
      if (health && health->status == 200) return ok();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return make_error("llama-server did not become ready in 120 s");
  }

 private:
  ServerChild(platform::process::Child child, std::uint16_t port)
      : child_(std::make_unique<platform::process::Child>(std::move(child))), port_(port) {}

  std::unique_ptr<platform::process::Child> child_;
  std::uint16_t port_;
};

// One engine generation, then the same request to llama-server, in turns, so
// both see the same machine load.
void BM_EngineAgainstLlamaServer(benchmark::State& state) {
  base::set_log_level(spdlog::level::warn);
  auto clock = std::make_shared<TokenClock>();
  LlmEngine engine;
  engine.set_app_handle(platform::shell::AppHandle::for_test({}, clock));
  if (auto loaded = engine.load_model(model_path()); !loaded) {
    state.SkipWithError(loaded.error().message().c_str());
    return;
  }
  auto port = platform::net::pick_free_loopback_port();
  if (!port) {
    state.SkipWithError(port.error().message().c_str());
    return;
  }
  // The thread count our contexts get from llama.cpp's defaults.
  const int threads = llama_context_default_params().n_threads;
  auto server = ServerChild::start(model_path(), *port, threads);
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  if (auto ready = server->wait_ready(); !ready) {
    state.SkipWithError(ready.error().message().c_str());
    return;
  }
  const nlohmann::json request = {{"prompt", kPrompt},     {"n_predict", kGenerated},
                                  {"temperature", 0.0},    {"top_k", 1},
                                  {"ignore_eos", true},    {"cache_prompt", false},
                                  {"samplers", {"top_k"}}};
  (void)clock->take();
  double engine_tokens = 0;
  double engine_seconds = 0;
  double server_tokens = 0;
  double server_seconds = 0;
  for (auto _ : state) {
    auto text = engine.generate(kPrompt, kGenerated);
    if (!text) {
      state.SkipWithError(text.error().message().c_str());
      return;
    }
    // From the first token to the last: prompt decoding is not counted,
    // as in llama-server's own generation rate.
    const auto times = clock->take();
    if (times.size() >= 2) {
      engine_tokens += static_cast<double>(times.size() - 1);
      engine_seconds += std::chrono::duration<double>(times.back() - times.front()).count();
    }
    g_engine_text = *text;

    auto reply = platform::net::http_post_json(server->url("/completion"), request.dump(),
                                               {.total_limit = std::chrono::minutes(5)});
    if (!reply || reply->status != 200) {
      state.SkipWithError(reply ? reply->body.c_str() : reply.error().message().c_str());
      return;
    }
    const auto body = nlohmann::json::parse(reply->body, nullptr, false);
    if (body.is_discarded() || !body.contains("timings")) {
      state.SkipWithError("llama-server answered without timings");
      return;
    }
    const auto& timings = body["timings"];
    server_tokens += timings.value("predicted_n", 0.0);
    server_seconds += timings.value("predicted_ms", 0.0) / 1000.0;
    g_server_text = body.value("content", "");
  }
  g_engine_rate = engine_seconds > 0 ? engine_tokens / engine_seconds : 0;
  g_server_rate = server_seconds > 0 ? server_tokens / server_seconds : 0;
  state.counters["engine_tokens/s"] = g_engine_rate;
  state.counters["server_tokens/s"] = g_server_rate;
  state.counters["threads"] = threads;
}
BENCHMARK(BM_EngineAgainstLlamaServer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10.0);

}  // namespace
}  // namespace zarvo::llm

int main(int argc, char** argv) {
  // --model=FILE is ours; the rest go to Google Benchmark.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--model=", 0) == 0) {
      zarvo::llm::g_model = arg.substr(8);
    } else if (arg == "--model" && i + 1 < argc) {
      zarvo::llm::g_model = argv[++i];
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using zarvo::llm::g_engine_rate;
  using zarvo::llm::g_server_rate;
  if (g_engine_rate > 0 && g_server_rate > 0) {
    fmt::print("engine {:.1f} tokens/s, llama-server {:.1f} tokens/s: {:.1f}% of llama-server "
               "(goal: at least 90%); same text: {}\n",
               g_engine_rate, g_server_rate, 100.0 * g_engine_rate / g_server_rate,
               zarvo::llm::g_engine_text == zarvo::base::trim(zarvo::llm::g_server_text) ? "yes" : "no");
  }
  std::error_code ignored;
  std::filesystem::remove_all(zarvo::llm::work_dir(), ignored);
  return 0;
}

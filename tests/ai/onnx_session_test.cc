/*
 * Runs real ONNX graphs through the session wrapper and checks results, error texts, provider
 * choice and the behaviour of the runtime's threads. Python scripts write the graphs; two are
 * shared by the whole suite, and a builder is configured and then moved into the call that opens a
 * session. Failed opens are checked twice, by the returned error and by what reached stderr. The
 * thread tests compare the process's thread list before and after a load to find the runtime's
 * workers. The last cases cover the provider status, dimension conversion and the scripted fake,
 * which need no graph.
 */
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/onnx/errors.h"
#include "ai/onnx/fake_session.h"
#include "ai/onnx/ort_session.h"
#include "ai/onnx/provider_status.h"
#include "ai/onnx/session_builder.h"
#include "base/console.h"
#include "concurrency/priority.h"
#include "support/priority_probe.h"
#include "platform/system/command_runner.h"
#include "support/files.h"
#include "support/hang_guard.h"

namespace zarvo::ai::onnx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes a graph with Debian's python3-onnx; fails the test loudly when the
// fixture tooling is missing.
// `before` and `after` go around the output path on the script's command line.
fs::path make_graph(const std::string& script, const std::string& name,
                    const std::vector<std::string>& before = {},
                    const std::vector<std::string>& after = {}) {
  // One file per process: ctest runs the cases of this suite side by side.
  const fs::path out = fs::path(ZARVO_TEST_BINARY_DIR) / (std::to_string(::getpid()) + "_" + name);
  platform::system::SystemCommandRunner runner;
  std::vector<std::string> argv{ZARVO_FIXTURE_PYTHON, script};
  argv.insert(argv.end(), before.begin(), before.end());
  argv.push_back(out.string());
  argv.insert(argv.end(), after.begin(), after.end());
  auto run = runner.run(argv, std::chrono::seconds(120));
  // A failed script is reported without stopping here, because this function returns a path and a
  // fatal assertion needs a void function. `run` is tested before its members are used: without a
  // result only its error can be read.
  EXPECT_TRUE(run && run->success())
      << "fixture script " << script << " failed (python3-onnx installed?): "
      << (run ? run->stderr_data : run.error().message());
  return out;
}

class OnnxSessionTest : public ::testing::Test {
 protected:
  // Runs once before the first case, since each graph costs a Python process. The paths are held
  // by pointer so that they are created here and destroyed in TearDownTestSuite, not during static
  // initialisation.
  static void SetUpTestSuite() {
    dense_ = new fs::path(make_graph(std::string(ZARVO_TEST_SOURCE_DIR) + "/fixtures/make_tiny_onnx.py",
                                     "ai_dense.onnx"));
    text_ = new fs::path(make_graph(std::string(ZARVO_TEST_SOURCE_DIR) + "/ai/make_text_onnx.py",
                                    "ai_text.onnx"));
  }

  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove(*dense_, ignored);
    fs::remove(*text_, ignored);
    delete dense_;
    delete text_;
  }

  // Opens a graph that is expected to load. One intra-op thread keeps the work on the caller. On
  // failure the result is null, so each caller asserts on the pointer before using it.
  static std::unique_ptr<OnnxSession> open(const fs::path& path) {
    auto builder = SessionBuilder::create();
    EXPECT_TRUE(builder.has_value());
    EXPECT_TRUE(builder->set_intra_op_threads(1));
    EXPECT_TRUE(builder->set_optimization_level(GraphOptimization::kAll));
    auto session = create_onnx_session_with_error_handling(std::move(*builder), path, "Tiny");
    EXPECT_TRUE(session.has_value()) << session.error().message();
    return session ? std::move(*session) : nullptr;
  }

  // Opens `path` expecting failure; returns the error and what went to stderr.
  static std::pair<Error, std::string> fail_to_open(const fs::path& path) {
    auto builder = SessionBuilder::create();
    // Capturing starts after the builder exists, so `err` holds only what opening the session
    // prints. It is read before the capture goes out of scope.
    base::ScopedConsoleCapture console;
    auto session = create_onnx_session_with_error_handling(std::move(*builder), path, "SigLIP Vision");
    std::string err = console.err();
    EXPECT_FALSE(session.has_value());
    // If the open unexpectedly succeeds there is no error to read, so a default Error stands in
    // and the expectation above has already failed the test.
    return {session ? Error() : session.error(), err};
  }

  static inline fs::path* dense_ = nullptr;
  static inline fs::path* text_ = nullptr;
};

TEST_F(OnnxSessionTest, DescribesAndRunsAFloatGraph) {
  auto session = open(*dense_);
  ASSERT_NE(session, nullptr);
  // The -1 marks a dimension the graph leaves open, here the number of rows; the run below chooses
  // 2.
  EXPECT_THAT(session->inputs(), ElementsAre(TensorInfo{"x", ElementType::kFloat, {-1, 2}}));
  EXPECT_THAT(session->outputs(), ElementsAre(TensorInfo{"y", ElementType::kFloat, {-1, 3}}));

  const std::vector<float> x = {1.0f, 2.0f, -3.0f, 1.0f};
  const InputTensor inputs[] = {InputTensor::floats("x", {2, 2}, x)};
  const std::string outputs[] = {"y"};
  auto result = session->run(inputs, outputs);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].shape, (std::vector<std::int64_t>{2, 3}));
  // Values come back flat, row by row: the input row {1, 2} gives {5.25, 0, 0} and {-3, 1} gives
  // {0, 3.5, 0}.
  EXPECT_EQ((*result)[0].data, (std::vector<float>{5.25f, 0.0f, 0.0f, 0.0f, 3.5f, 0.0f}));
}

TEST_F(OnnxSessionTest, RunsATextGraphOnInt64Ids) {
  auto session = open(*text_);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->inputs()[0].element_type, ElementType::kInt64);
  const std::vector<std::int64_t> ids = {1, 3, 0, 2};
  const InputTensor inputs[] = {InputTensor::int64s("input_ids", {2, 2}, ids)};
  // Results follow the order of the names requested here, so index 0 is "pooled" and index 1 is
  // "embeddings".
  const std::string outputs[] = {"pooled", "embeddings"};
  auto result = session->run(inputs, outputs);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ((*result)[0].shape, (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ((*result)[0].data, (std::vector<float>{-2.0f, 3.0f, 2.0f, 0.75f}));
  EXPECT_EQ((*result)[1].shape, (std::vector<std::int64_t>{2, 2, 2}));
}

TEST_F(OnnxSessionTest, HalfOutputsAreWidenedAtEveryOptimisationLevel) {
  const fs::path half = make_graph(std::string(ZARVO_TEST_SOURCE_DIR) + "/ai/make_siglip_fixture.py",
                                   "ai_half.onnx", {"text"},
                                   {"--layout", "fp16", "--outputs", "text_embeds"});
  // Each level gets a new builder and session, because the level is set before the session is made
  // and the builder is moved away by the open.
  for (GraphOptimization level : {GraphOptimization::kDisabled, GraphOptimization::kBasic,
                                  GraphOptimization::kExtended, GraphOptimization::kLevel3,
                                  GraphOptimization::kAll}) {
    SCOPED_TRACE(static_cast<int>(level));
    auto builder = SessionBuilder::create();
    ASSERT_TRUE(builder.has_value());
    ASSERT_TRUE(builder->set_optimization_level(level));
    auto session = create_onnx_session_with_error_handling(std::move(*builder), half, "Half");
    ASSERT_TRUE(session.has_value()) << session.error().message();
    // The graph still declares half precision; only the values handed back by run() are widened to
    // float.
    EXPECT_EQ((*session)->outputs()[0].element_type, ElementType::kFloat16);
    const std::vector<std::int64_t> ids(64, 3);
    const InputTensor inputs[] = {InputTensor::int64s("input_ids", {1, 64}, ids)};
    const std::string outputs[] = {"text_embeds"};
    auto result = (*session)->run(inputs, outputs);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ((*result)[0].shape, (std::vector<std::int64_t>{1, 4}));
    // The 64 ids of 3 sum to 192, and the four values are 192 times 1, 2, 3 and 4. Half precision
    // represents these integers exactly, so the comparison needs no tolerance.
    EXPECT_EQ((*result)[0].data, (std::vector<float>{192.0f, 384.0f, 576.0f, 768.0f}));
  }
  std::error_code ignored;
  fs::remove(half, ignored);
}

TEST_F(OnnxSessionTest, BadRunsComeBackAsErrors) {
  // One session serves all the bad runs below, so a refused run must leave it able to answer the
  // next one with an error of its own.
  auto session = open(*dense_);
  ASSERT_NE(session, nullptr);
  const std::string outputs[] = {"y"};
  const std::vector<float> three = {1, 2, 3};
  const std::vector<std::int64_t> ids = {1, 2};

  // Wrong width: the runtime refuses and its text is the whole message.
  const InputTensor wrong_shape[] = {InputTensor::floats("x", {1, 3}, three)};
  auto r1 = session->run(wrong_shape, outputs);
  ASSERT_FALSE(r1.has_value());
  EXPECT_THAT(r1.error().message(), HasSubstr("dimensions"));

  const InputTensor wrong_type[] = {InputTensor::int64s("x", {1, 2}, ids)};
  EXPECT_FALSE(session->run(wrong_type, outputs).has_value());

  const InputTensor wrong_name[] = {InputTensor::floats("z", {1, 3}, three)};
  EXPECT_FALSE(session->run(wrong_name, outputs).has_value());

  const std::string unknown_output[] = {"nope"};
  // Only the first two of the three values are passed, so the input is valid and the unknown
  // output name is the sole reason for refusal.
  const InputTensor fine[] = {InputTensor::floats("x", {1, 2}, std::span(three).first(2))};
  EXPECT_FALSE(session->run(fine, unknown_output).has_value());

  // Data that does not fill its shape never reaches the runtime.
  const InputTensor short_data[] = {InputTensor::floats("x", {2, 2}, three)};
  auto r2 = session->run(short_data, outputs);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "Input x holds 3 values but its shape [2, 2] needs 4");
  const InputTensor negative[] = {InputTensor::floats("x", {-1, 2}, three)};
  // A negative dimension is reported as such, before any comparison between the number of values
  // and the shape.
  EXPECT_EQ(session->run(negative, outputs).error().message(), "Invalid tensor dimension: -1");
}

TEST_F(OnnxSessionTest, MissingAndCorruptFilesPrintTheLoadFailure) {
  // The quotes in the file name are there to show escaping: the printed path carries a backslash
  // before each of them, while the real name has none.
  const fs::path missing = fs::path(ZARVO_TEST_BINARY_DIR) / "no \"such\" model.onnx";
  auto [error, err] = fail_to_open(missing);
  EXPECT_FALSE(error.message().empty());
  EXPECT_EQ(err, "[ONNX] ERROR: Failed to load SigLIP Vision model from \"" +
                     (fs::path(ZARVO_TEST_BINARY_DIR) / "no \\\"such\\\" model.onnx").string() +
                     "\"\n[ONNX] Error: " + error.message() + "\n");

  // The process id keeps cases that run at the same time from overwriting each other's file.
  const fs::path corrupt =
      fs::path(ZARVO_TEST_BINARY_DIR) / (std::to_string(::getpid()) + "_ai_corrupt.onnx");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened as a model.
  std::ofstream(corrupt, std::ios::binary) << "this is not a protobuf \x01\x02\x03";
  auto [error2, err2] = fail_to_open(corrupt);
  EXPECT_FALSE(error2.message().empty());
  EXPECT_THAT(err2, StartsWith("[ONNX] ERROR: Failed to load SigLIP Vision model from \""));
  EXPECT_THAT(err2, HasSubstr("\n[ONNX] Error: " + error2.message() + "\n"));
  fs::remove(corrupt);
}

// A model path that holds no file fails like a corrupt model, without the
// runtime opening it: a FIFO would hold its open for ever. Opened in a
// child, so a regression fails the test instead of hanging it.
TEST_F(OnnxSessionTest, AModelThatIsNoFileFailsTheLoad) {
  zarvo::testing::TempDir dir("onnx-hostile");
  const fs::path fifo = dir / "fifo.onnx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = dir / "zero.onnx";
  fs::create_symlink("/dev/zero", device);
  for (const fs::path& path : {fifo, device}) {
    // Error text and stderr travel back from the child as one string joined by "|", so a single
    // comparison covers both. An empty outcome means that the child delivered no text.
    auto outcome = zarvo::testing::text_from_child([&]() -> std::string {
      auto [error, err] = fail_to_open(path);
      return error.message() + "|" + err;
    });
    ASSERT_TRUE(outcome.has_value()) << path << ": the load hung or died";
    EXPECT_EQ(*outcome, "not a regular file|[ONNX] ERROR: Failed to load SigLIP Vision model from \"" +
                            path.string() + "\"\n[ONNX] Error: not a regular file\n");
  }
}

TEST_F(OnnxSessionTest, CoreMlRequestsFallBackToTheCpuOnThisBuild) {
  // The chain does not list the CPU, yet the CPU is what gets used: it is the last resort when
  // each requested provider is refused.
  const ProviderRequest chain[] = {ProviderRequest::kCoreMlNeuralEngine,
                                   ProviderRequest::kCoreMlAllUnits};
  auto chosen = builder_for_providers(chain);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
  // Bound by reference, so that the builder can be moved out of `chosen` below while `selection`
  // remains readable.
  auto& [builder, selection] = *chosen;
  EXPECT_EQ(selection.used, ProviderRequest::kCpu);
  // Refusals keep the order of the requests, each paired with a reason that must not be empty.
  ASSERT_EQ(selection.refused.size(), 2u);
  EXPECT_EQ(selection.refused[0].first, ProviderRequest::kCoreMlNeuralEngine);
  EXPECT_FALSE(selection.refused[1].second.empty());
  auto session = create_onnx_session_with_error_handling(std::move(builder), *dense_, "Tiny");
  EXPECT_TRUE(session.has_value());

  const ProviderRequest cpu_only[] = {ProviderRequest::kCpu};
  auto cpu = builder_for_providers(cpu_only);
  ASSERT_TRUE(cpu.has_value());
  // Asking for the CPU directly is not a fallback, so nothing is listed as refused.
  EXPECT_TRUE(cpu->second.refused.empty());
}

// Lists the process's threads: Linux keeps one directory per thread under /proc/self/task, named
// by its thread id. The result is a snapshot, so callers take one before and one after the step
// they study.
std::set<pid_t> process_threads() {
  std::set<pid_t> tids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    tids.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
  }
  return tids;
}

// A loaded model serves everyone who uses it later, so the runtime's threads
// for it start at normal priority even when a background job loads it.
TEST_F(OnnxSessionTest, ThreadsOfASessionLoadedInTheBackgroundRunAtNormalPriority) {
  // Comes before the snapshot, so a thread started by this call would count as already present and
  // not as one of the session's.
  concurrency::prepare_normal_priority_threads();
  const std::set<pid_t> before = process_threads();
  // Declared outside the thread so that the session, and with it the runtime's workers, outlives
  // the loader and can be inspected after the join.
  std::unique_ptr<OnnxSession> session;
  pid_t loader = 0;
  std::thread background([&] {
    // Lowered before the builder is made. On Linux a new thread inherits its creator's scheduling
    // settings, so workers started plainly from here would run at background priority too.
    concurrency::set_current_thread_priority(concurrency::kBackgroundPriority);
    loader = zarvo::testing::current_tid();
    auto builder = SessionBuilder::create();
    // A fatal assertion inside the lambda leaves only the lambda. The null check after the join is
    // what stops the test itself.
    ASSERT_TRUE(builder.has_value());
    ASSERT_TRUE(builder->set_intra_op_threads(3));
    auto opened = create_onnx_session_with_error_handling(std::move(*builder), *dense_, "Tiny");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    session = std::move(*opened);
  });
  background.join();
  ASSERT_NE(session, nullptr);
  std::vector<pid_t> started;
  for (pid_t tid : process_threads()) {
    // The loader is excluded by id because it was put at background priority on purpose and would
    // fail the check below if it were still listed.
    if (!before.contains(tid) && tid != loader) started.push_back(tid);
  }
  EXPECT_GE(started.size(), 2u) << "three intra-op threads: the caller and two of the runtime's";
  for (pid_t tid : started) {
    const auto seen = zarvo::testing::seen_thread_priority(tid);
    EXPECT_TRUE(seen.normal()) << "thread " << tid << ": " << zarvo::testing::describe(seen);
  }
}

// Processor time a thread of this process has used, from the scheduler's
// own count (nanoseconds, unlike the clock ticks of /proc/<pid>/stat).
std::chrono::nanoseconds thread_cpu(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  // Stays 0 if the file cannot be opened, so a thread that has ended adds nothing to the sum.
  long long ns = 0;
  in >> ns;
  return std::chrono::nanoseconds(ns);
}

// The runtime's pool threads wait for the next run asleep: a caller that runs
// a model now and then (a frame at a time, between decodes) pays for the
// runs, not for every worker spinning after each of them. Measured on the
// workers alone; the work of 40 runs of a small product is far below the
// bound, while spinning cost them several times that on this machine.
TEST_F(OnnxSessionTest, PoolThreadsSleepBetweenRuns) {
  const std::set<pid_t> before = process_threads();
  auto builder = SessionBuilder::create();
  ASSERT_TRUE(builder.has_value());
  ASSERT_TRUE(builder->set_intra_op_threads(4));
  auto opened = create_onnx_session_with_error_handling(std::move(*builder), *dense_, "Tiny");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::vector<pid_t> workers;
  for (pid_t tid : process_threads()) {
    if (!before.contains(tid)) workers.push_back(tid);
  }
  // With four intra-op threads the calling thread does one share of the work, which leaves three
  // workers.
  ASSERT_GE(workers.size(), 3u);
  auto workers_cpu = [&] {
    std::chrono::nanoseconds sum{0};
    for (pid_t tid : workers) sum += thread_cpu(tid);
    return sum;
  };
  // Rows enough for the runtime to share the product among its threads.
  const std::vector<float> x(2 * 16384, 0.5f);
  const InputTensor inputs[] = {InputTensor::floats("x", {16384, 2}, x)};
  const std::string outputs[] = {"y"};
  // Taken after the session is open, so the cost of starting the workers is not counted.
  const auto start = workers_cpu();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE((*opened)->run(inputs, outputs).has_value());
    // The pauses add up to at least 40 x 5 = 200 ms. Three workers spinning through them could use
    // about 600 ms of processor time, far over the 80 ms allowed.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto used = workers_cpu() - start;
  EXPECT_LT(used, std::chrono::milliseconds(80))
      << std::chrono::duration_cast<std::chrono::microseconds>(used).count() << " us on " << workers.size()
      << " pool threads";
}

TEST(OnnxProviderStatusTest, AbsentUntilSetThenTheLastValue) {
  // The status is shared by the whole process, so this holds only while nothing earlier in the
  // process has set one.
  EXPECT_FALSE(get_onnx_execution_provider_status().has_value());
  set_onnx_provider_status("CoreML", std::nullopt);
  set_onnx_provider_status("CPU", "hal_cpu_limited: HAL forced CPU-limited fallback lane");
  EXPECT_EQ(get_onnx_execution_provider_status(),
            (OnnxProviderStatus{"CPU", "hal_cpu_limited: HAL forced CPU-limited fallback lane"}));
}

TEST(TensorSizesTest, ConvertsOrNamesTheFirstNegativeDimension) {
  // An empty shape is valid and converts to an empty list. In {1, -1, -2} the error names -1, the
  // first negative entry, and conversion stops there.
  EXPECT_EQ(tensor_sizes(std::vector<std::int64_t>{1, 768}), (std::vector<std::size_t>{1, 768}));
  EXPECT_EQ(tensor_sizes(std::vector<std::int64_t>{}), std::vector<std::size_t>{});
  auto bad = tensor_sizes(std::vector<std::int64_t>{1, -1, -2});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid tensor dimension: -1");
}

TEST(FakeOnnxSessionTest, ReplaysTheScriptedRun) {
  FakeOnnxSession fake({{"x", ElementType::kFloat, {-1, 2}}}, {{"y", ElementType::kFloat, {-1}}},
                       [](std::span<const InputTensor> in, std::span<const std::string>)
                           -> Result<std::vector<FloatTensor>> {
                         // The scripted run answers with the number of inputs it received, so the
                         // 1.0 expected below shows that the tensors reached the callback.
                         return std::vector<FloatTensor>{{{1}, {float(in.size())}}};
                       });
  // run() is called through the const interface that real callers use, while the count is read
  // from the fake itself.
  const OnnxSession& session = fake;
  const std::vector<float> x = {0, 0};
  const InputTensor inputs[] = {InputTensor::floats("x", {1, 2}, x)};
  EXPECT_EQ(session.run(inputs, {})->at(0).data, std::vector<float>{1.0f});
  EXPECT_EQ(fake.run_count(), 1u);
}

}  // namespace
}  // namespace zarvo::ai::onnx

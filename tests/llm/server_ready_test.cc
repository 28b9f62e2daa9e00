/*
 * Checks how the wait for a starting server ends: a shared state records one outcome, and a poller
 * asks a health address until it can settle that state. The poller tests use a local HTTP server,
 * a silent socket or an unused port, and the test thread waits on the state it handed to the
 * poller. Success shows in the state, the event sink and the log. The state keeps its first
 * outcome, so a test that polls twice needs a fresh one. A closing table covers the error texts
 * that count as an incompatible model.
 */
#include "llm/server_ready.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "llm/chat_compat.h"
#include "platform/net/free_port.h"
#include "platform/net/listener_owner.h"
#include "platform/shell/recording_event_sink.h"

namespace zarvo::llm {
namespace {

using namespace std::chrono_literals;

// Polls for up to about 20 s (2000 rounds of 10 ms) and returns as soon as pred holds. The last
// call after the loop catches a change that came during the final sleep.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The phase and message set by the first mark must survive a later one. For "error then ready" the
// state stays kFailed with "gone", and wait_ready() returns that same text as its error.
TEST(ServerReadyStateTest, FirstOutcomeWins) {
  struct Case {
    const char* name;
    std::function<void(ServerReadyState&)> marks;
    ReadyStatus expected;
  };
  const std::vector<Case> cases = {
      {"ready then error", [](auto& s) { s.mark_ready(); s.mark_error("late"); },
       {ReadyPhase::kReady, ""}},
      {"two errors", [](auto& s) { s.mark_error("first"); s.mark_error("second"); },
       {ReadyPhase::kFailed, "first"}},
      {"error then ready", [](auto& s) { s.mark_error("gone"); s.mark_ready(); },
       {ReadyPhase::kFailed, "gone"}},
      {"nothing", [](auto&) {}, {ReadyPhase::kStarting, ""}},
  };
  for (const auto& c : cases) {
    auto state = ServerReadyState::create();
    c.marks(*state);
    EXPECT_EQ(state->current_status_sync(), c.expected) << c.name;
    // wait_ready() is called just for settled phases. The "nothing" case stays in kStarting, so
    // there is no outcome for a wait to return.
    if (c.expected.phase == ReadyPhase::kReady) {
      EXPECT_TRUE(state->wait_ready()) << c.name;
    }
    if (c.expected.phase == ReadyPhase::kFailed) {
      auto waited = state->wait_ready();
      ASSERT_FALSE(waited) << c.name;
      EXPECT_EQ(waited.error().message(), c.expected.message);
    }
  }
}

// Each round sets 8 waiting threads against one mark, 1600 waits in total. A lost wake-up would
// leave a thread blocked and the test hanging in join().
TEST(ServerReadyStateTest, ManyWaitersAreAllWokenByOneChangeWithoutMissedWakeUps) {
  for (int round = 0; round < 200; ++round) {
    auto state = ServerReadyState::create();
    std::atomic<int> failed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i) {
      // Capturing by reference holds because the threads are joined before state and failed go out
      // of scope at the end of the round.
      waiters.emplace_back([&] {
        auto r = state->wait_ready();
        // A successful wait counts as a failure too, since the only mark made is an error. The
        // test on r comes first because error() is meant for a failed result.
        if (r || r.error().message() != "exit") failed.fetch_add(1);
      });
    }
    // No pause: the mark races the waiters' reads on purpose.
    state->mark_error("exit");
    for (auto& t : waiters) t.join();
    ASSERT_EQ(failed.load(), 0) << "round " << round;
  }
}

// A health endpoint answering a scripted status sequence.
class HealthServer {
 public:
  // The list needs at least one status, because the handler uses size() - 1 as its upper bound and
  // zero would wrap around.
  explicit HealthServer(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    server_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      int i = requests_.fetch_add(1);
      // Past the end of the script the last status repeats. With {503, 200}, request 2 gives
      // min(2, 1) = 1 and so 200 again; {503} stays busy for good.
      res.status = statuses_[std::min<std::size_t>(i, statuses_.size() - 1)];
      res.set_content("{}", "application/json");
    });
    // Binding happens before the thread starts, so the port is known to the constructor and needs
    // no hand-over between threads.
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to 2.5 s for the listening loop to run, so that a poller's first request normally
    // meets a working server and request counts stay exact.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~HealthServer() {
    // stop() makes listen_after_bind() return; without it the join below would wait forever.
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  std::vector<int> statuses_;
  // Atomic because the HTTP handler counts on the server's threads while the test reads the
  // number.
  std::atomic<int> requests_{0};
  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The sink is declared before app because app is built with it. The test keeps its own pointer to
// read the events the poller sends through app.
struct PollerFixture : ::testing::Test {
  std::shared_ptr<platform::shell::RecordingEventSink> sink =
      std::make_shared<platform::shell::RecordingEventSink>();
  platform::shell::AppHandle app = platform::shell::AppHandle::for_test({}, sink);
  std::shared_ptr<ServerReadyState> state = ServerReadyState::create();
  base::ScopedLogCapture logs;
  ReadinessPollOptions fast{.interval = 10ms, .attempts = 20, .request_limit = 2000ms};

  // Ties the poller to the fixture's current state, so a test that wants a new state must assign
  // it before this call. A failed start is reported and gives a null pointer.
  std::unique_ptr<ReadinessPoller> poll(std::uint16_t port, ReadinessPollOptions options) {
    auto poller = wait_for_server_ready_event(
        port, "/health", app, "vision-server-ready",
        nlohmann::ordered_json{{"isRunning", true}, {"loadedModel", "m.gguf"}}, state, options);
    EXPECT_TRUE(poller.has_value());
    return poller ? std::move(*poller) : nullptr;
  }
};

TEST_F(PollerFixture, ReadyAtOnceOrAfterBusyAnswersEmitsTheEventOnce) {
  for (std::vector<int> statuses : {std::vector<int>{200}, std::vector<int>{503, 503, 503, 200}}) {
    HealthServer server(statuses);
    // A settled state would make the second round's wait return at once with the first round's
    // result, and old events would spoil the count of one.
    state = ServerReadyState::create();
    sink->clear();
    auto poller = poll(server.port(), fast);
    ASSERT_TRUE(state->wait_ready());
    // Waiters may wake before the event is sent, so the poller is stopped before requests and
    // events are counted.
    poller->stop();
    // One request for {200} and four for {503, 503, 503, 200}: a busy answer leads to another try,
    // and polling ends at the first 200.
    EXPECT_EQ(server.requests(), static_cast<int>(statuses.size()));
    auto events = sink->events_named("vision-server-ready");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), R"({"isRunning":true,"loadedModel":"m.gguf"})");
    EXPECT_TRUE(logs.sink().contains(
        fmt::format("[Server] vision-server-ready ready on port {}", server.port())));
  }
}

// The port was free when picked and nothing here listens on it, so the six attempts get no answer
// and the wait ends with the time-out text.
TEST_F(PollerFixture, NoListenerTimesOutWithTheEventName) {
  auto port = platform::net::pick_free_loopback_port();
  ASSERT_TRUE(port);
  auto poller = poll(*port, {.interval = 5ms, .attempts = 6, .request_limit = 1000ms});
  auto waited = state->wait_ready();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "Timed out awaiting vision-server-ready");
  EXPECT_TRUE(logs.sink().contains("[Server] Timed out waiting for vision-server-ready"));
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(PollerFixture, ASilentServerIsEndedByTheRequestLimit) {
  // Listens (the kernel completes connections) but never accepts or answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  // The address was bound with port 0, which lets the kernel choose; getsockname() below writes
  // the chosen port back into addr, still in network byte order.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Connecting works but no answer comes, so the 200 ms request limit has to end each attempt.
  // Three attempts then take well under a second instead of hanging.
  auto poller = poll(ntohs(addr.sin_port), {.interval = 5ms, .attempts = 3, .request_limit = 200ms});
  auto waited = state->wait_ready();
  ::close(fd);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "Timed out awaiting vision-server-ready");
}

// The listener check cannot read the kernel's socket table: the start still
// ends at its time-out, and both the log and the failure say why.
TEST_F(PollerFixture, AnUnreadableSocketTableIsNamedInTheLogAndTheTimeOut) {
  HealthServer server({200});
  ReadinessPollOptions options{.interval = 5ms, .attempts = 4, .request_limit = 1000ms};
  // The call returns the tables that were in use, and the last line of the test puts them back so
  // that later tests read the real ones.
  const platform::net::SocketTables kernel =
      platform::net::set_socket_tables_for_testing({.tcp = "/proc/no-such-table", .tcp6 = "/proc/net/tcp6"});
  // Called directly because poll() passes no process id. The id given is this process, which does
  // own the listener, so the unreadable table is what keeps the check from succeeding.
  auto poller = wait_for_server_ready_event(server.port(), "/health", app, "vision-server-ready",
                                            nlohmann::ordered_json::object(), state, options, {}, ::getpid());
  ASSERT_TRUE(poller);
  auto waited = state->wait_ready();
  ASSERT_FALSE(waited);
  const std::string why = "failed to read /proc/no-such-table: No such file or directory";
  EXPECT_EQ(waited.error().message(),
            fmt::format("Timed out awaiting vision-server-ready: could not tell who listens on port {}: {}",
                        server.port(), why));
  EXPECT_TRUE(logs.sink().contains(fmt::format("Cannot tell who listens on port {} ({})", server.port(), why)));
  // The owner check comes before the HTTP request: as long as it has no answer, the health address
  // is not contacted, even though it would reply 200.
  EXPECT_EQ(server.requests(), 0);
  platform::net::set_socket_tables_for_testing(kernel);
}

TEST_F(PollerFixture, AFailureRecordedElsewhereStopsThePoller) {
  HealthServer server({503});
  // 100000 attempts 20 ms apart would last over half an hour, so a quick finish can come only from
  // the outside mark.
  auto poller = poll(server.port(), {.interval = 20ms, .attempts = 100000, .request_limit = 2000ms});
  // Two requests show that the poller is in its loop before the failure is recorded.
  ASSERT_TRUE(eventually([&] { return server.requests() >= 2; }));
  state->mark_error("Process exited with status: exit status: 1");
  ASSERT_TRUE(eventually([&] { return poller->finished(); }));
  EXPECT_EQ(state->wait_ready().error().message(), "Process exited with status: exit status: 1");
  EXPECT_TRUE(logs.sink().contains(
      "[Server] Aborting wait for vision-server-ready due to external error signal"));
  EXPECT_TRUE(sink->events().empty());
}

// The match ignores case and needs more than one word: "unsupported" alone and "codec missing" are
// both false, while "Unsupported audio CODEC" is true.
TEST(ChatCompatibilityTest, RecognisesIncompatibleModelTexts) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"error: Unknown Model Architecture: 'qwen9'", true},
      {"UNSUPPORTED ARCHITECTURE", true},
      {"unsupported feature: flash", true},
      {"llama: unsupported model file", true},
      {"chat translation model unsupported", true},
      {"Unsupported audio CODEC", true},
      {"unsupported", false},
      {"codec missing", false},
      {"loading model", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_chat_model_compatibility_error(text), expected) << text;
  }
}

}  // namespace
}  // namespace zarvo::llm

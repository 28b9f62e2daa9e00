/*
 * Exercises plain HTTP requests, URL parsing and resumable downloads against servers on the
 * loopback interface. The plain requests go to a small httplib server that each test starts and
 * stops for itself, while the downloads go to a LoopbackHub, which serves stored content and can
 * be told to spoil an answer. Download tests compare three views of one transfer: the returned
 * result, the partial file on disk and the counts gathered through the progress callbacks. The
 * partial file carries state from one fetch to the next, so the order of calls within a test
 * matters.
 */
#include "platform/net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "platform/net/url.h"
#include "support/files.h"
#include "support/loopback_hub.h"

namespace zarvo::platform::net {
namespace {

using ::zarvo::testing::LoopbackHub;
using ::zarvo::testing::TempDir;

constexpr char kPath[] = "owner/repo/resolve/rev/file.bin";

// Makes repeatable content in which misplaced bytes show up. The values start 7, 138, 18 (269 -
// 251) and run through all 251 residues before repeating, because 131 and 251 share no factor. A
// piece written at the wrong offset therefore differs, unless the shift is a multiple of 251.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// The start values are overwritten by each on_start, but bytes and starts add up over the object's
// life, so a test that checks a single fetch needs a fresh object.
struct CountingProgress final : FetchProgress {
  std::uint64_t resumed = 0, total = 0, bytes = 0;
  int starts = 0;
  void on_start(std::uint64_t r, std::uint64_t t) override {
    resumed = r;
    total = t;
    ++starts;
  }
  void on_data(std::string_view chunk) override { bytes += chunk.size(); }
};

// A small JSON echo server for the plain requests.
class EchoServer {
 public:
  EchoServer() {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true}", "application/json");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Must stay well above the 200 ms limit of the time limit test, or the answer could arrive
      // before the limit does.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    server_.Get("/to-https", [](const httplib::Request&, httplib::Response& res) {
      // Nothing has to listen at the target: the client is expected to refuse the change of scheme
      // before it connects.
      res.set_redirect("https://127.0.0.1:1/elsewhere");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Sends the received content type back in front of the body, so one comparison checks both
      // the header and the payload.
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    // Binding here rather than in the thread means port_ is set before url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Polls for at most 500 times 5 ms, about 2.5 s, and then carries on even if the server is not
    // running yet.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~EchoServer() {
    // Stopping comes first because it makes listen_after_bind return; join would otherwise wait
    // forever. The join is needed too, since destroying a joinable std::thread ends the program.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

TEST(HttpClient, GetAndPostJson) {
  EchoServer server;
  auto got = http_get(server.url("/hello"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{\"ok\":true}");
  EXPECT_EQ(got->content_type, "application/json");

  auto missing = http_get(server.url("/missing"));
  // For http_get an error status is still a successful call, with the 404 in the result;
  // fetch_to_file turns the same status into an error.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto posted = http_post_json(server.url("/echo"), R"({"a":1})");
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->body, R"(application/json|{"a":1})");
}

TEST(HttpClient, TotalTimeLimitAndCancellation) {
  EchoServer server;
  HttpRequestOptions limited;
  limited.total_limit = std::chrono::milliseconds(200);
  auto slow = http_get(server.url("/slow"), limited);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(ErrorKind::kTimeout)) << slow.error().message();

  HttpRequestOptions cancelled;
  cancelled.cancel.emplace();
  // Cancelled before the request starts, so the outcome does not depend on timing.
  cancelled.cancel->cancel();
  auto stopped = http_get(server.url("/slow"), cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(ErrorKind::kCancelled));
}

TEST(HttpClient, RefusesOtherSchemesAndSchemeChangingRedirects) {
  EchoServer server;
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    auto refused = http_get(url);
    ASSERT_FALSE(refused) << url;
    // The error kind matters: a mere connection failure would not show that the scheme was
    // refused.
    EXPECT_TRUE(refused.error().is(ErrorKind::kInvalidInput)) << refused.error().message();
  }
  // An http request may not be sent on to https (nor the other way round).
  auto redirected = http_get(server.url("/to-https"));
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().is(ErrorKind::kInvalidInput)) << redirected.error().message();
}

TEST(HttpClient, ParsesUrlsWithoutNormalisingThePath) {
  auto url = parse_url("https://Hub.example:8443/a/../b/./c");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/a/../b/./c");
  // Built from the parsed host, so the test leaves open whether the capital letter in "Hub" is
  // kept.
  EXPECT_EQ(origin_of(*url), "https://" + url->host + ":8443");
  EXPECT_FALSE(parse_url("not a url"));
}

TEST(FetchToFile, FetchesWholeFileWithProgress) {
  LoopbackHub hub;
  const std::string content = pattern(300000);
  hub.put(kPath, content);
  TempDir dir("http-fetch");
  CountingProgress progress;
  // The request holds only a pointer to the progress object, which must outlive the fetch.
  FileFetchRequest request{hub.endpoint() + "/" + kPath, dir / "file.part", &progress};
  auto fetched = fetch_to_file(request);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->size, content.size());
  EXPECT_TRUE(::zarvo::testing::read_file(dir / "file.part") == content);
  // One start and a byte count equal to the size show that nothing was fetched twice.
  EXPECT_EQ(progress.starts, 1);
  EXPECT_EQ(progress.total, content.size());
  EXPECT_EQ(progress.bytes, content.size());
}

TEST(FetchToFile, ResumesACutFetchWithRange) {
  LoopbackHub hub;
  const std::string content = pattern(400000);
  hub.put(kPath, content);
  hub.plan({LoopbackHub::Mode::kTruncate});
  TempDir dir("http-resume");
  CountingProgress first;
  FileFetchRequest request{hub.endpoint() + "/" + kPath, dir / "file.part", &first};
  auto cut = fetch_to_file(request);
  ASSERT_FALSE(cut);
  // The failed fetch must leave its partial file behind, as its length is where the next one
  // resumes.
  const auto kept = std::filesystem::file_size(dir / "file.part");
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, content.size());

  CountingProgress second;
  // A new counter keeps the bytes of the cut fetch out of the sums below.
  request.progress = &second;
  auto resumed = fetch_to_file(request);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->resumed_bytes, kept);
  EXPECT_EQ(second.resumed, kept);
  // Only the rest may travel: with 150000 bytes kept, the range is "bytes=150000-" and 250000
  // bytes arrive.
  EXPECT_EQ(second.bytes, content.size() - kept);
  EXPECT_TRUE(::zarvo::testing::read_file(dir / "file.part") == content);
  EXPECT_EQ(hub.ranges().back(), "bytes=" + std::to_string(kept) + "-");
}

TEST(FetchToFile, StartsOverWhenTheServerRefusesTheRange) {
  LoopbackHub hub;
  const std::string content = pattern(100000);
  hub.put(kPath, content);
  TempDir dir("http-range");
  FileFetchRequest request{hub.endpoint() + "/" + kPath, dir / "file.part"};

  // A partial file longer than the content gets 416 and is fetched afresh.
  ::zarvo::testing::write_file(dir / "file.part", content + "junk");
  // The partial file has 100004 bytes against 100000 on the server, so the range asked for starts
  // past the end.
  auto afresh = fetch_to_file(request);
  ASSERT_TRUE(afresh) << afresh.error().message();
  EXPECT_TRUE(::zarvo::testing::read_file(dir / "file.part") == content);

  // A partial file that is already complete costs one 416 answer only.
  auto complete = fetch_to_file(request);
  ASSERT_TRUE(complete) << complete.error().message();
  EXPECT_EQ(complete->size, content.size());
}

TEST(FetchToFile, ReportsErrorsOfTheServerAndOfTheTransfer) {
  LoopbackHub hub;
  hub.put(kPath, pattern(50000));
  TempDir dir("http-errors");
  FileFetchRequest request{hub.endpoint() + "/owner/repo/resolve/rev/absent", dir / "a.part"};
  auto missing = fetch_to_file(request);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("HTTP status 404"), std::string::npos);

  hub.plan({LoopbackHub::Mode::kLongLength});
  request.url = hub.endpoint() + "/" + kPath;
  // Each case gets its own partial path, so bytes left by one cannot turn the next into a resumed
  // fetch.
  request.partial_path = dir / "b.part";
  auto short_body = fetch_to_file(request);
  // A body that ends before its announced length must count as a failure, not as a complete file.
  ASSERT_FALSE(short_body);

  request.cancel.emplace();
  request.cancel->cancel();
  request.partial_path = dir / "c.part";
  auto cancelled = fetch_to_file(request);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::kCancelled));
}

}  // namespace
}  // namespace zarvo::platform::net

// The bundled llama-server on a tiny random GGUF written at test time: both
// engines start it, get one completion and stop it.
#include <gtest/gtest.h>

#include "llm/chat_server_engine.h"
#include "llm/vision_engine.h"
#include "platform/net/http_client.h"
#include "platform/process/command.h"
#include "runtime/binary_contract.h"
#include "support/files.h"

namespace zarvo::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members are built in declaration order, so dir has to come before app and model, whose paths lie
// inside it. The resources path points at the built bundle, not at the temporary folder.
struct RealServerFixture : ::testing::Test {
  ::zarvo::testing::TempDir dir{"zarvo-llm-real"};
  fs::path resources = fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources";
  platform::shell::AppHandle app = platform::shell::AppHandle::for_test(
      {.app_data = dir / "data", .resource = resources});
  fs::path model = dir / "models" / "tiny.gguf";

  // A fatal assertion here keeps the test body from running, so a bundle without the program or a
  // failed model script shows up as that cause and not as a later start failure.
  void SetUp() override {
    ASSERT_TRUE(runtime::resolve_spawnable_sidecar_path(app, "llama-server"))
        << "the bundle has no llama-server under " << resources;
    fs::create_directories(model.parent_path());
    auto made = platform::process::Command("/usr/bin/python3")
                    .args({fs::path(ZARVO_TEST_SOURCE_DIR) / "fixtures/llm/make_tiny_gguf.py",
                           model.string()})
                    .run();
    // Two failures are told apart: made is empty when the command could not be run, and its own
    // error is printed; otherwise the script's stderr explains the bad exit status.
    ASSERT_TRUE(made && made->status.success())
        << (made ? made->stderr_data : made.error().message());
  }
};

TEST_F(RealServerFixture, VisionEngineStartsDescribesAndStops) {
  VisionEngine engine(app, ai::ModelLock());
  ASSERT_TRUE(engine.load_model(model.string()));
  EXPECT_EQ(engine.mmproj_path(), std::nullopt);
  // No start call comes first: describing brings the server up itself, which is_loaded() confirms
  // below. An empty image list still gives one answer.
  auto answer = engine.describe_images_from_memory({}, "Describe.",
                                                   VisionRequestOptions{4, 0.1f, 0.9f, 384});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->size(), 1u);
  EXPECT_TRUE(engine.is_loaded());
  engine.unload_model();
  EXPECT_FALSE(engine.is_loaded());
}

TEST_F(RealServerFixture, ChatEnginePassesThePreflightAndServesACompletion) {
  ChatLlamaServerEngine engine(app, ai::ModelLock());
  ASSERT_TRUE(engine.load_model(model.string()));
  auto started = engine.ensure_server_running();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(engine.preflight_keys().size(), 1u);
  EXPECT_EQ(engine.status().warm_state, "hot");
  auto server = engine.server_endpoint();
  ASSERT_TRUE(server);
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", server->port);
  const std::string request_body = R"({"max_tokens":4,"messages":[{"content":"Hi","role":"user"}],"stream":false})";
  platform::net::HttpRequestOptions request;
  request.total_limit = 120s;
  // The server takes requests only with the engine's key.
  auto refused = platform::net::http_post_json(url, request_body, request);
  ASSERT_TRUE(refused) << refused.error().message();
  // The first post carries no key and must get 401. The second sends the same body after
  // authorize(), so the key alone explains the change to 200.
  EXPECT_EQ(refused->status, 401) << refused->body;
  authorize(request, server->api_key);
  auto reply = platform::net::http_post_json(url, request_body, request);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200) << reply->body;
  auto body = nlohmann::json::parse(reply->body, nullptr, false);
  EXPECT_TRUE(body["choices"][0]["message"]["content"].is_string()) << reply->body;
  ASSERT_TRUE(engine.shutdown());
  // After shutdown() the engine must no longer report the server as hot.
  EXPECT_FALSE(engine.is_server_hot());
}

}  // namespace
}  // namespace zarvo::llm

/*
 * Checks how images and a prompt become a vision request and how the engine handles the server's
 * answers. The first tests call the pure functions: image bytes become content parts, and the
 * parts plus sampling settings become a JSON body. The fixture tests then send that body through
 * an engine whose child server plays scripted answers. A test scripts the answers before the call
 * that consumes them, and one that changes the script unloads the model so that a fresh child
 * plays it from the start. The grey test pictures need the ffmpeg program.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "image/decode.h"
#include "image/jpeg.h"
#include "llm/fake_bundle.h"
#include "llm/vision_engine.h"
#include "platform/process/command.h"

namespace zarvo::llm {
namespace {

using namespace std::chrono_literals;
using testing::FakeBundle;
namespace fs = std::filesystem;

// A non-zero value gives a gradient, red rising with x and green with y, over constant blue; zero
// gives a black picture. At width 64 the last column gets red 63 * 255 / 64 = 251. If encoding
// fails, the failure is recorded and an empty vector is returned.
std::vector<std::uint8_t> jpeg_of(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  image::Image img(w, h, image::PixelFormat::kRgb8);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = img.mutable_pixel(x, y);
      p[0] = static_cast<std::uint8_t>(value ? (x * 255 / w) : 0);
      p[1] = static_cast<std::uint8_t>(value ? (y * 255 / h) : 0);
      p[2] = value;
    }
  }
  auto bytes = image::encode_jpeg(img, 90);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// An RGB PNG of one grey level, written by the ffmpeg program.
std::vector<std::uint8_t> gray_png(const fs::path& dir, std::uint32_t w, std::uint32_t h,
                                   int level) {
  // Level and size are in the name, so different pictures can share one directory.
  fs::path out = dir / fmt::format("gray-{}-{}x{}.png", level, w, h);
  // Level 7 becomes the colour 0x070707. The colour source has no end of its own, so the limit of
  // one frame is what lets ffmpeg finish.
  auto run = platform::process::Command("ffmpeg")
                 .args({"-v", "error", "-y", "-f", "lavfi", "-i",
                        fmt::format("color=c=0x{:02x}{:02x}{:02x}:s={}x{}", level, level, level,
                                    w, h),
                        "-frames:v", "1", "-pix_fmt", "rgb24", out.string()})
                 .run();
  // A program that ran and failed is explained by its standard error, one that could not be run by
  // the launch error. If no file was written, the read below gives an empty vector.
  EXPECT_TRUE(run && run->status.success()) << (run ? run->stderr_data : run.error().message());
  std::ifstream in(out, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Comparing whole strings pins the key order and the number text: floats are widened to double, so
// 0.1f is written as 0.10000000149011612. The fourth setting, 384, does not appear in the body.
TEST(VisionBodyTest, BodyIsWrittenByteForByte) {
  nlohmann::json parts = nlohmann::json::array();
  append_vision_text_prompt_part(parts, "Describe.");
  EXPECT_EQ(build_vision_request_body(parts, {128, 0.1f, 0.9f, 384}),
            R"({"cache_prompt":true,"max_tokens":128,"messages":[{"content":[{"text":"Describe.","type":"text"}],"role":"user"}],"model":"qwen2-vl","stream":false,"temperature":0.10000000149011612,"top_p":0.8999999761581421})");
  // Unset settings are written as null, not left out.
  EXPECT_EQ(build_vision_request_body(parts, {std::nullopt, std::nullopt, std::nullopt, 384}),
            R"({"cache_prompt":true,"max_tokens":null,"messages":[{"content":[{"text":"Describe.","type":"text"}],"role":"user"}],"model":"qwen2-vl","stream":false,"temperature":null,"top_p":null})");
  // JSON has no infinity, so the value must come out as null and the body must still parse.
  auto infinite = nlohmann::json::parse(
      build_vision_request_body(parts, {320, 0.2f, std::numeric_limits<float>::infinity(), 480}));
  EXPECT_EQ(infinite["top_p"], nullptr);
}

TEST(VisionBodyTest, BlackFramesByMeanLuma) {
  FakeBundle scratch;
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool black;
    const char* name;
  };
  // Levels 7 and 8 sit on either side of the limit. They are PNGs because JPEG is lossy and could
  // shift a level by one. Bytes that do not decode, and no bytes at all, count as black.
  const std::vector<Case> cases = {
      {gray_png(scratch.path(""), 64, 48, 7), true, "luma 7"},
      {gray_png(scratch.path(""), 64, 48, 8), false, "luma 8"},
      {gray_png(scratch.path(""), 3000, 2, 7), true, "wide luma 7"},
      {jpeg_of(64, 48, 0), true, "black jpeg"},
      {jpeg_of(64, 48, 200), false, "bright jpeg"},
      {{'n', 'o', 't'}, true, "not an image"},
      {{}, true, "empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_black_frame(c.bytes), c.black) << c.name;
    // The test on a decoded image agrees with the one on its bytes.
    if (auto decoded = image::decode_image(c.bytes)) {
      EXPECT_EQ(is_black_image(*decoded), c.black) << c.name;
    }
  }
}

TEST(VisionBodyTest, LargeImagesAreScaledSmallOnesPassUnchanged) {
  FakeBundle scratch;
  auto big = jpeg_of(640, 360, 200);
  auto small_png = gray_png(scratch.path(""), 300, 200, 120);
  // Four images and the prompt give five parts, images in input order and the prompt last. A black
  // or undecodable image keeps its place as a text part. The 640x360 picture shrinks by 384 / 640
  // = 0.6 to 384x216.
  auto parts = build_vision_content_parts({big, small_png, jpeg_of(32, 32, 0), {'x'}}, "Go",
                                          384);
  ASSERT_EQ(parts.size(), 5u);
  const std::string prefix = "data:image/jpeg;base64,";
  std::string url0 = parts[0]["image_url"]["url"];
  ASSERT_TRUE(url0.starts_with(prefix));
  auto scaled = base::base64_decode(url0.substr(prefix.size()));
  ASSERT_TRUE(scaled);
  auto decoded = image::decode_image(*scaled);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width(), 384u);
  EXPECT_EQ(decoded->height(), 216u);
  EXPECT_EQ(image::guess_format(*scaled), image::ImageFormat::kJpeg);
  // Equality with the encoded input shows that the 300x200 picture, already within 384, was not
  // encoded again.
  EXPECT_EQ(parts[1]["image_url"]["url"], prefix + base::base64_encode(std::span<const std::uint8_t>(small_png)));
  EXPECT_EQ(parts[1]["type"], "image_url");
  EXPECT_EQ(parts[2].dump(), R"({"text":"[Black screen]","type":"text"})");
  EXPECT_EQ(parts[3].dump(), R"({"text":"[Black screen]","type":"text"})");
  EXPECT_EQ(parts[4].dump(), R"({"text":"Go","type":"text"})");
}

// The engine is declared last and so destroyed first, while the bundle and lock it was built from
// still exist.
struct DescribeFixture : ::testing::Test {
  FakeBundle bundle;
  ai::ModelLock lock;
  std::unique_ptr<VisionEngine> engine;

  void SetUp() override {
    VisionTimings t;
    t.readiness = {.interval = 10ms, .attempts = 500, .request_limit = 2000ms};
    t.health_limit = 2000ms;
    t.retry_pause = 5ms;
    engine = std::make_unique<VisionEngine>(bundle.app(), lock, t);
    ASSERT_TRUE(engine->load_model(bundle.model().string()));
  }

  // Steps are answered in the order given, and request bodies are logged under the "request" path
  // with a number added.
  void serve(nlohmann::json completions) {
    bundle.script({{"completions", std::move(completions)},
                   {"request_log", bundle.path("request").string()}});
  }
  static nlohmann::json step(int status, std::string body) {
    return {{"status", status}, {"body", std::move(body)}};
  }
};

// The spaces around the text are there to show that the content is not trimmed.
const char* kOk = R"({"choices":[{"message":{"content":" A cat. "}}]})";

TEST_F(DescribeFixture, SendsTheBodyAndReturnsTheContentUnchanged) {
  serve({step(200, kOk)});
  auto image = jpeg_of(64, 48, 200);
  auto answer = engine->describe_images_from_memory({image}, "What is it?");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, std::vector<std::string>{" A cat. "});
  std::ifstream in(bundle.path("request").string() + ".0");
  std::string sent((std::istreambuf_iterator<char>(in)), {});
  // The call passes no settings, so this pins the engine's own: 128 tokens, 0.1, 0.9 and images up
  // to 384.
  EXPECT_EQ(sent, build_vision_request_body(build_vision_content_parts({image}, "What is it?", 384),
                                            {128, 0.1f, 0.9f, 384}));
  EXPECT_TRUE(lock.is_free());
}

// One try and five retries make six requests. Five 503 answers therefore still reach the 200,
// while six end in an error. A seventh request would get the 200 and fail the second half.
TEST_F(DescribeFixture, BusyAnswersAreRetriedFiveTimes) {
  std::vector<nlohmann::json> steps(5, step(503, "busy"));
  steps.push_back(step(200, kOk));
  serve(steps);
  auto answer = engine->describe_images_from_memory({}, "p");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->at(0), " A cat. ");

  std::vector<nlohmann::json> six(6, step(503, "busy"));
  six.push_back(step(200, kOk));
  serve(six);
  engine->unload_model();  // a fresh child with its own answer sequence
  auto refused = engine->describe_images_from_memory({}, "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Server 503 after retries");
}

TEST_F(DescribeFixture, ErrorAnswers) {
  const std::string long_body(2000, 'e');
  struct Case {
    nlohmann::json step;
    std::string message;
  };
  // The 2000-byte error body is cut to 512 bytes in the message. A 200 answer without a string at
  // choices[0].message.content gives one common message, whichever level is wrong.
  const std::vector<Case> cases = {
      {step(500, long_body), "Server error: 500 Internal Server Error: " + long_body.substr(0, 512)},
      {step(200, R"({"choices":[]})"), "Invalid response format"},
      {step(200, R"({"choices":[{"message":{"content":null}}]})"), "Invalid response format"},
      {step(200, R"({"choices":[{"message":{}}]})"), "Invalid response format"},
      {step(200, R"({"other":1})"), "Invalid response format"},
  };
  for (const auto& c : cases) {
    serve({c.step});
    engine->unload_model();
    auto r = engine->describe_images_from_memory({}, "p");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(DescribeFixture, AnUnavailableEngineRefusesBeforeTakingTheLock) {
  // This child exits after 10 ms with code 2, so the start fails and the engine becomes
  // unavailable.
  bundle.script({{"mode", "none"}, {"exit_after_ms", 10}, {"exit_code", 2}});
  ASSERT_FALSE(engine->ensure_server_running());
  ASSERT_FALSE(engine->is_available());
  auto held = lock.acquire();  // a waiting call would hang here
  auto r = engine->describe_images_from_memory({jpeg_of(8, 8, 100)}, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Vision server is unavailable. llama-server could not be started. Vision features "
            "are disabled.");
}

}  // namespace
}  // namespace zarvo::llm

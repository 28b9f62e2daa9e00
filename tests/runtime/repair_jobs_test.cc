/*
 * Pins down the JSON forms of the face embedding repair payload and the wake-up signal used by the
 * repair worker. The payload can be written directly as text, in declared key order with short
 * float digits, or built as a JSON tree with sorted keys and embedding values widened to double,
 * so the two forms are not byte for byte equal. The signal holds at most one pending wake-up, and
 * its process-wide instance comes into being on first access, not on notification.
 */
#include "runtime/repair_jobs.h"

#include <bit>
#include <cmath>
#include <random>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/dump.h"
#include "base/time.h"

namespace zarvo::runtime {
namespace {

// Leaves the optional ids and the creation time unset and puts a NaN in the embedding, so both
// kinds of null appear in the output.
FaceEmbeddingRecordPayload bare_record() {
  FaceEmbeddingRecordPayload r;
  r.face_appearance_id = "fa1";
  r.video_id = "v1";
  r.timestamp = 1.5;
  r.embedding = {0.1f, std::numeric_limits<float>::quiet_NaN(), -2.0f};
  return r;
}

// Unset fields are written as null instead of being left out. NaN has no JSON form and also
// becomes null, and 0.1f prints as 0.1 because the digits are chosen for a float.
TEST(RepairPayloadTest, TextFormKeepsDeclaredOrderNullsAndF32Digits) {
  EXPECT_EQ(to_json_text(bare_record()),
            R"({"faceAppearanceId":"fa1","videoId":"v1","sourceId":null,"faceId":null,)"
            R"("timestamp":1.5,"createdAt":null,"embedding":[0.1,null,-2.0]})");
  FaceEmbeddingSyncRepairPayloadV1 payload;
  payload.video_id = "v1";
  payload.video_path = "/m/v1.mov";
  payload.lancedb_path = "/w/lancedb";
  EXPECT_EQ(to_json_text(payload),
            R"({"version":1,"videoId":"v1","videoPath":"/m/v1.mov","lancedbPath":"/w/lancedb",)"
            R"("records":[],"rebuildTracks":true})");
}

TEST(RepairPayloadTest, TreeFormSortsKeysAndWidensEmbeddingValues) {
  FaceEmbeddingSyncRepairPayloadV1 payload;
  payload.video_id = "v1";
  payload.records = {bare_record()};
  payload.records[0].source_id = "s1";
  const nlohmann::json tree = to_json_value(payload);
  std::vector<std::string> keys;
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"lancedbPath", "rebuildTracks", "records", "version",
                                            "videoId", "videoPath"}));
  const auto& embedding = tree["records"][0]["embedding"];
  EXPECT_EQ(embedding[0].get<double>(), static_cast<double>(0.1f));
  // Widening keeps the float's exact value, which is 0.10000000149011612 and not the double
  // nearest to 0.1.
  EXPECT_NE(embedding[0].get<double>(), 0.1);
  EXPECT_TRUE(embedding[1].is_null());
  EXPECT_EQ(json::dump(embedding), "[0.10000000149011612,null,-2.0]");
  EXPECT_EQ(tree["records"][0]["sourceId"], "s1");
  EXPECT_TRUE(tree["records"][0]["faceId"].is_null());
}

// The payload writer lays its millions of numbers out itself; whatever the
// magnitude, each must come out as the record writer's tree form has it.
TEST(RepairPayloadTest, PayloadNumbersMatchTheRecordWritersTextAcrossMagnitudes) {
  FaceEmbeddingRecordPayload record = bare_record();
  // Hand-picked edges: signed zeros, the smallest subnormal (1e-45f), the largest finite float,
  // 16777216 where floats stop holding every integer, and values on both sides of 1e-5.
  record.embedding = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 123.0f, 1e-5f, 1.5e-5f, 9.99e-6f, 1e-6f, -3.25e-7f,
                      1e-30f, 1e-45f, 16777215.0f, 16777216.0f, 123456792.0f, 3.4028235e38f,
                      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::quiet_NaN(),
                      0.1f, 0.2f, 0.3f, 2.5e-3f, 1234567.9f, 100000.0f, 7e6f};
  // A fixed seed lets a failing value be reproduced.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> exponent(-40, 30);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  for (int i = 0; i < 20000; ++i) record.embedding.push_back(std::ldexp(mantissa(rng), exponent(rng)));
  std::uniform_int_distribution<std::uint32_t> bits;
  // Random bit patterns also reach subnormals, infinities and NaNs, which the scaled values above
  // do not aim for.
  for (int i = 0; i < 20000; ++i) record.embedding.push_back(std::bit_cast<float>(bits(rng)));

  FaceEmbeddingSyncRepairPayloadV1 payload;
  payload.video_id = "v1";
  // Two records, so that the comma between them is checked as well.
  payload.records = {record, bare_record()};
  EXPECT_EQ(to_json_text(payload), R"({"version":1,"videoId":"v1","videoPath":"","lancedbPath":"","records":[)" +
                                       to_json_text(record) + "," + to_json_text(bare_record()) +
                                       R"(],"rebuildTracks":true})");
  EXPECT_EQ(records_text(payload.records), to_json_text(record) + "," + to_json_text(bare_record()));
}

TEST(RepairPayloadTest, NowIsMillisecondsSinceTheEpoch) {
  const std::int64_t ms = base::now_ms_i64();
  // A count in seconds would be about a thousand times smaller and fail here.
  EXPECT_GT(ms, 1'600'000'000'000);
}

TEST(RepairWorkerNotifyTest, KeepsOnePendingWakeUpAndWakesAWaiter) {
  RepairWorkerNotify notify;
  notify.notify_one();
  notify.notify_one();  // does not accumulate
  notify.wait();        // returns at once: one pending wake-up

  bool woke = false;
  std::thread worker([&] {
    notify.wait();
    woke = true;
  });
  // Works whether or not the worker has reached wait() yet, because an early wake-up stays
  // pending.
  notify.notify_one();
  worker.join();
  // A plain bool is enough: join() orders the worker's write before this read.
  EXPECT_TRUE(woke);
}

TEST(RepairWorkerNotifyTest, NotifyingBeforeAWorkerExistsCreatesNothing) {
  // ctest runs every test in a process of its own, where nothing has made it.
  if (repair_worker_notify_exists()) GTEST_SKIP() << "created earlier in this process";
  notify_repair_worker();
  EXPECT_FALSE(repair_worker_notify_exists());
  // Asking for the signal is what creates it, so the checks that it does not exist have to come
  // before this line.
  RepairWorkerNotify& notify = repair_worker_notify();
  EXPECT_TRUE(repair_worker_notify_exists());
  notify_repair_worker();
  notify.wait();  // the wake-up reached the process-wide signal
}

}  // namespace
}  // namespace zarvo::runtime

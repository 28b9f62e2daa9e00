/*
 * Builds safetensors files byte by byte in temporary directories and checks how they are opened,
 * read and written. A file is an 8-byte little-endian header length, a JSON header and the tensor
 * data, with offsets counted from the start of that data. The small helpers put these parts
 * together, so a test can damage one of them and leave the rest valid. Bad input has to come back
 * as an error value with a telling message. The reading and writing tests then follow numbers
 * through fetch and through a full round trip.
 */
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/tensor/safetensors.h"
#include "support/files.h"
#include "support/hang_guard.h"

namespace zarvo::ai::tensor {
namespace {

using ::testing::HasSubstr;

// Writes the lowest byte first by shifting, so the result does not depend on the byte order of the
// host. 1000 is 0x3E8 and becomes E8 03 followed by six zero bytes.
std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// A file of a header and `data_bytes` zero bytes of data.
std::string file_bytes(const std::string& header, std::size_t data_bytes) {
  // The length counts the JSON alone, not its own 8 bytes. A 2-byte header with 4 data bytes makes
  // a 14-byte file.
  return le64(header.size()) + header + std::string(data_bytes, '\0');
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file can be opened right after. Existing contents are replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SafetensorsTest, DamagedFilesAreErrors) {
  zarvo::testing::TempDir dir("safetensors");
  // A valid header for two floats, which is 8 bytes. It becomes an error only when paired with 4
  // bytes of data.
  const std::string good = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  // Each case breaks one rule and names a piece of the message it must cause. For the huge length,
  // adding the 8 length bytes would wrap around to 7 and seem to fit. The overflowing shape
  // multiplies to 2^68, which is 0 in 64 bits. The overlapping tensors each lie inside the 12 data
  // bytes but share bytes 4 to 7.
  const struct {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"shorter than the length", "abc", "has no header length"},
      {"length past the end", le64(1000) + "{}", "header length 1000 does not fit the 10 byte file"},
      {"huge length", le64(~0ull) + "{}", "does not fit"},
      {"header not JSON", file_bytes("{\"a\":", 0), "safetensors header"},
      {"header not an object", file_bytes("[1,2]", 0), "header is not a JSON object"},
      {"unknown dtype", file_bytes(R"({"a":{"dtype":"F33","shape":[2],"data_offsets":[0,8]}})", 8),
       "unknown dtype \"F33\""},
      {"offset outside the file", file_bytes(good, 4), "lie outside the 4 data bytes"},
      {"offsets backwards", file_bytes(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 8),
       "run backwards"},
      {"shape and length disagree", file_bytes(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       "needs 12 bytes but data offsets give 8"},
      {"shape product overflows",
       file_bytes(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,8]}})", 8),
       "shape product overflows"},
      {"negative dimension", file_bytes(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8),
       "not a size"},
      {"overlapping tensors",
       file_bytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                  12),
       "overlap"},
      {"missing offsets", file_bytes(R"({"a":{"dtype":"F32","shape":[2]}})", 8), "needs dtype, shape and data_offsets"},
      {"metadata not strings", file_bytes(R"({"__metadata__":{"k":1}})", 0), "is not a string"},
  };
  for (const auto& c : cases) {
    const auto path = dir / "damaged.safetensors";
    write_bytes(path, c.bytes);
    auto file = SafetensorsFile::open(path.string());
    ASSERT_FALSE(file) << c.what;
    EXPECT_THAT(file.error().message(), HasSubstr(c.message)) << c.what;
  }
  EXPECT_FALSE(SafetensorsFile::open((dir / "absent.safetensors").string()));
}

// A weights file that is no file: a FIFO would hold the open for ever, a
// device would be mapped. Opened in a child, so a regression fails the test.
TEST(SafetensorsTest, APathThatHoldsNoFileIsRefused) {
  zarvo::testing::TempDir dir("safetensors");
  const auto fifo = dir / "fifo.safetensors";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto device = dir / "zero.safetensors";
  // The link has an ordinary name and leads to a device, so what has to be judged is the target
  // and not the link.
  std::filesystem::create_symlink("/dev/zero", device);
  for (const auto& path : {fifo, device}) {
    // The child sends back either the error message or the word "opened", so a wrongly accepted
    // path fails the text comparison, while a hang leaves no message at all.
    auto message = zarvo::testing::text_from_child([&]() -> std::string {
      auto file = SafetensorsFile::open(path.string());
      return file ? "opened" : file.error().message();
    });
    ASSERT_TRUE(message.has_value()) << path << ": the open hung or died";
    EXPECT_EQ(*message, "Failed to open " + path.string() + ": not a regular file");
  }
}

TEST(SafetensorsTest, FetchWidensHalfFloatsAndChecksShapes) {
  zarvo::testing::TempDir dir("safetensors");
  // F16 1.0, -2.0, 65504, smallest subnormal; BF16 1.0, -0.5; I64 7.
  const std::string header =
      R"({"__metadata__":{"format":"pt"},"h":{"dtype":"F16","shape":[2,2],"data_offsets":[0,8]},)"
      R"("b":{"dtype":"BF16","shape":[2],"data_offsets":[8,12]},"i":{"dtype":"I64","shape":[1],"data_offsets":[12,20]}})";
  // The lengths are given because the literals contain zero bytes, at which a plain conversion to
  // a string would stop. The parts of 8, 4 and 8 bytes match the offsets 0, 8 and 12 in the
  // header.
  std::string data = std::string("\x00\x3c\x00\xc0\xff\x7b\x01\x00", 8) + std::string("\x80\x3f\x00\xbf", 4) +
                     le64(7);
  const auto path = dir / "mixed.safetensors";
  write_bytes(path, le64(header.size()) + header + data);
  auto file = SafetensorsFile::open(path.string());
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ((*file)->metadata().at("format"), "pt");
  // The names come back sorted, although the header lists h first.
  EXPECT_EQ((*file)->names(), (std::vector<std::string>{"b", "h", "i"}));

  auto h = (*file)->fetch("h", {2, 2});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->values()[0], 1.0f);
  EXPECT_EQ(h->values()[1], -2.0f);
  EXPECT_EQ(h->values()[2], 65504.0f);
  // 2^-24 is subnormal as a half float but normal as a float, so widening has to rebuild the
  // exponent and not just move the bits.
  EXPECT_EQ(h->values()[3], std::ldexp(1.0f, -24));
  auto b = (*file)->fetch("b", {2});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->values()[0], 1.0f);
  EXPECT_EQ(b->values()[1], -0.5f);

  // [4] has as many elements as [2, 2], so this shows that the shape itself is compared and not
  // only the count.
  auto wrong_shape = (*file)->fetch("h", {4});
  ASSERT_FALSE(wrong_shape);
  EXPECT_EQ(wrong_shape.error().message(), "tensor `h` has shape [2, 2], expected [4]");
  // No shape is given, so the type is the only thing left to object to. The integer tensor did not
  // keep the file from opening.
  auto integer = (*file)->fetch("i");
  ASSERT_FALSE(integer);
  EXPECT_EQ(integer.error().message(), "tensor `i` has dtype I64, not a float type");
  auto missing = (*file)->fetch("nope", {1});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("tensor `nope` not found in"));
}

TEST(SafetensorsTest, WriterRoundTripsThroughARename) {
  zarvo::testing::TempDir dir("safetensors");
  const auto path = dir / "out.safetensors";
  // The target already exists, so the writer has to replace it and leave nothing of the old bytes
  // behind.
  write_bytes(path, "old contents");
  auto a = Tensor::from_values({2, 3}, {1, 2, 3, 4, 5, 6});
  auto b = Tensor::from_values({1}, {-7.5f});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(write_safetensors(path.string(), {{"layer.a", *a}, {"b", *b}}, {{"note", "x"}}));
  // Only the target remains: the temporary sibling was renamed over it.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, (std::vector<std::string>{"out.safetensors"}));

  auto file = SafetensorsFile::open(path.string());
  ASSERT_TRUE(file) << file.error().message();
  auto back = (*file)->fetch("layer.a", {2, 3});
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<float>(back->values().begin(), back->values().end()),
            (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // The padded header keeps the data aligned, so the tensor maps in place.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(back->data()) % alignof(float), 0u);
  EXPECT_EQ((*file)->metadata().at("note"), "x");
  // Two tensors of one name are refused, as a JSON header could not tell them apart.
  EXPECT_FALSE(write_safetensors(path.string(), {{"b", *b}, {"b", *b}}));
  // Missing parent folders are reported as an error and not created.
  EXPECT_FALSE(write_safetensors((dir / "no/such/folder/x.safetensors").string(), {{"b", *b}}));
}

}  // namespace
}  // namespace zarvo::ai::tensor

/*
 * Checks the text written when a model session cannot be created. The wording depends on the error
 * text: allocation failures get a size and a list of likely causes, other failures get the quoted
 * path and the error. Video memory is looked up through a callback, and the tests count its calls
 * to show that only the allocation branch pays for it.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "ai/onnx/session_diagnostics.h"

namespace zarvo::ai::onnx {
namespace {

// Runs the writer with a fixed path and label and returns its output. `probes`, when given, counts
// how often the memory callback is called.
std::string diagnostics(std::string_view text, std::uint64_t vram_mb, int* probes = nullptr) {
  std::ostringstream out;
  write_session_failure(out, text, "/models/a b/vision_model.onnx", "SigLIP Vision", [&] {
    if (probes) ++*probes;
    return vram_mb;
  });
  return out.str();
}

TEST(SessionDiagnosticsTest, SizeTextFromTheFirstPlainNumberWord) {
  // Sizes are bytes divided by 1048576: 268435456 gives 256.0 MB. A word counts only if it is a
  // whole unsigned number, so "12MB,", "3.5" and "-7" are passed over, as is a number too large
  // for 64 bits.
  const std::pair<const char*, const char*> cases[] = {
      {"BFCArena::AllocateRawInternal Failed to allocate memory for requested buffer of size 268435456",
       "256.0 MB"},
      {"could not allocate 1073741824 bytes", "1024.0 MB"},
      {"allocate +1048576 then 5", "1.0 MB"},
      {"allocate 12MB, 3.5 or -7 bytes", "unknown size"},
      {"allocate 99999999999999999999 then 2097152", "2.0 MB"},
      {"", "unknown size"},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(allocation_size_text(text), size) << text;
}

TEST(SessionDiagnosticsTest, AllocationFailuresAreRecognisedBySubstring) {
  EXPECT_TRUE(is_allocation_failure("Failed to allocate memory"));
  EXPECT_TRUE(is_allocation_failure("BFCArena out of space"));
  EXPECT_TRUE(is_allocation_failure("could not allocate"));
  EXPECT_FALSE(is_allocation_failure("Allocate failed"));  // case-sensitive
  EXPECT_FALSE(is_allocation_failure("Load model failed. File doesn't exist"));
}

TEST(SessionDiagnosticsTest, AllocationBranchWithAndWithoutDetectedVram) {
  const std::string text = "BFCArena failed on 268435456";
  int probes = 0;
  EXPECT_EQ(diagnostics(text, 8192, &probes),
            "[ONNX] ERROR: Memory allocation failed for SigLIP Vision model\n"
            "[ONNX] Failed to allocate buffer of size: 256.0 MB\n"
            "  - Insufficient VRAM (multiple models loading simultaneously)\n"
            "  - GPU VRAM total (detected): 8192 MB\n"
            "  - Other GPU processes using VRAM\n"
            "[ONNX] Original error: BFCArena failed on 268435456\n");
  EXPECT_EQ(probes, 1);
  // A detected total of 0 means unknown, so the line about total VRAM is left out.
  EXPECT_EQ(diagnostics("could not allocate", 0),
            "[ONNX] ERROR: Memory allocation failed for SigLIP Vision model\n"
            "[ONNX] Failed to allocate buffer of size: unknown size\n"
            "  - Insufficient VRAM (multiple models loading simultaneously)\n"
            "  - Other GPU processes using VRAM\n"
            "[ONNX] Original error: could not allocate\n");
}

TEST(SessionDiagnosticsTest, GeneralBranchQuotesThePathAndSkipsDetection) {
  int probes = 0;
  EXPECT_EQ(diagnostics("No such file", 8192, &probes),
            "[ONNX] ERROR: Failed to load SigLIP Vision model from \"/models/a b/vision_model.onnx\"\n"
            "[ONNX] Error: No such file\n");
  EXPECT_EQ(probes, 0);
}

}  // namespace
}  // namespace zarvo::ai::onnx

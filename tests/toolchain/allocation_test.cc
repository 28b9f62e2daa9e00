// The programs' allocation functions: a failed allocation reaches the
// caller as std::bad_alloc (or an ONNX Runtime error) instead of aborting.
#include <filesystem>

#include <gtest/gtest.h>

#include "toolchain/run_child.h"

namespace {

TEST(ProgramAllocation, ImpossibleSizesThrowInsteadOfAborting) {
  auto child = zarvo::testing::run_child({ZARVO_ALLOCATION_CHILD});
  EXPECT_EQ(child.exit_status, 0) << child.output;
}

// An exception that escapes must end the program with the runtime's own
// report, not in the handler llama's library installs when loaded.
TEST(ProgramAllocation, ProgramsKeepTheRuntimesTerminateHandler) {
  auto child = zarvo::testing::run_child({ZARVO_ALLOCATION_CHILD, "terminate"});
  EXPECT_EQ(child.exit_status, 0) << child.output;
}

TEST(ProgramAllocation, AGraphThatFoldsPastMemoryFailsItsSession) {
  const std::filesystem::path model = std::filesystem::path(ZARVO_TEST_BINARY_DIR) / "folds_to_8gib.onnx";
  auto made = zarvo::testing::run_child(
      {ZARVO_FIXTURE_PYTHON, std::string(ZARVO_TEST_SOURCE_DIR) + "/toolchain/make_huge_constant_onnx.py",
       model.string()});
  ASSERT_EQ(made.exit_status, 0) << "fixture script failed (python3-onnx installed?):\n" << made.output;
  auto child = zarvo::testing::run_child({ZARVO_ALLOCATION_CHILD, "onnx", model.string()});
  std::filesystem::remove(model);
  EXPECT_EQ(child.exit_status, 0) << child.output;
}

}  // namespace

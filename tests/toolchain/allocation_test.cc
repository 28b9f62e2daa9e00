// The programs' allocation functions: a failed allocation reaches the
// caller as std::bad_alloc (or an ONNX Runtime error) instead of aborting;
// memory that runs out where no caller catches it ends the program in one
// line; OpenBLAS's pool fits an address-space limit.
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include "toolchain/run_child.h"

namespace {

TEST(ProgramAllocation, ImpossibleSizesThrowInsteadOfAborting) {
  auto child = zarvo::testing::run_child({ZARVO_ALLOCATION_CHILD});
  EXPECT_EQ(child.exit_status, 0) << child.output;
}

// An escaped exception ends the program in the program's own handler, not
// in the one llama's library installs when loaded (which runs a debugger):
// memory that ran out in one line with status 1, naming the thread; any
// other exception by the C++ runtime's report and an abort.
TEST(ProgramAllocation, AnEscapedExceptionEndsTheProgramSayingWhy) {
  for (const char* kind : {"bad_alloc", "no_thread"}) {
    SCOPED_TRACE(kind);
    auto child = zarvo::testing::run_child({ZARVO_ALLOCATION_CHILD, "escape", kind});
    EXPECT_EQ(child.exit_status, 1) << child.output;
    EXPECT_THAT(child.output, ::testing::ContainsRegex("zarvo_allocation_child: out of memory in thread 'escaping': "
                                                      "[^\n]*too little for what it was doing\n"));
  }
  auto fault = zarvo::testing::run_child({ZARVO_ALLOCATION_CHILD, "escape", "logic_error"});
  EXPECT_EQ(fault.exit_status, -1) << fault.output;
  EXPECT_THAT(fault.output, ::testing::HasSubstr("terminate called after throwing an instance of 'std::logic_error'"));
  EXPECT_THAT(fault.output, ::testing::HasSubstr("a fault of the program"));
}

// Under a 1 GiB address-space limit the pool reserves at most a quarter of
// it (128 MiB per thread); a count the user gave is kept.
TEST(ProgramAllocation, OpenBlasPoolFitsTheAddressSpace) {
  const std::string limit = "--as=1073741824";
  auto limited = zarvo::testing::run_child({"/usr/bin/prlimit", limit, ZARVO_ALLOCATION_CHILD, "blas-threads"});
  ASSERT_EQ(limited.exit_status, 0) << limited.output;
  EXPECT_GE(std::stoi(limited.output), 1) << limited.output;
  EXPECT_LE(std::stoi(limited.output), 2) << limited.output;
  // OpenBLAS itself keeps a count to the cores it finds.
  const unsigned chosen = std::min(std::thread::hardware_concurrency(), 4u);
  if (chosen <= 2) GTEST_SKIP() << "a count above the limit's own needs more than 2 cores";
  auto kept = zarvo::testing::run_child({"/usr/bin/env", "OPENBLAS_NUM_THREADS=" + std::to_string(chosen), "/usr/bin/prlimit", limit,
                                         ZARVO_ALLOCATION_CHILD, "blas-threads"});
  ASSERT_EQ(kept.exit_status, 0) << kept.output;
  EXPECT_EQ(std::stoi(kept.output), static_cast<int>(chosen)) << kept.output;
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

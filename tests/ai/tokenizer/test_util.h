// Helpers shared by the tokenizer tests: fixture paths and loading.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ai/tokenizer/tokenizer.h"

namespace zarvo::ai::tokenizer::testing_util {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(ZARVO_TEST_SOURCE_DIR) / "ai" / "tokenizer" / "fixtures" / name;
}

inline std::string read_fixture_text(const std::string& name) {
  std::ifstream in(fixture(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Loads a fixture or fails the test that asked for it.
inline Tokenizer load_fixture(const std::string& name) {
  auto tok = Tokenizer::from_file(fixture(name));
  if (!tok) {
    ADD_FAILURE() << tok.error().message();
    std::abort();
  }
  return *std::move(tok);
}

}  // namespace zarvo::ai::tokenizer::testing_util

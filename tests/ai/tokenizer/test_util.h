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

// The tokenizer loaded, or the test that asked for it failed.
inline Tokenizer loaded_or_fail(Result<Tokenizer> tok) {
  if (!tok) {
    ADD_FAILURE() << tok.error().message();
    std::abort();
  }
  return *std::move(tok);
}

// Loads a fixture or fails the test that asked for it.
inline Tokenizer load_fixture(const std::string& name) { return loaded_or_fail(Tokenizer::from_file(fixture(name))); }

// Loads a tokenizer.json given as text or fails the test that asked for it.
inline Tokenizer load_text(const std::string& json_text) { return loaded_or_fail(Tokenizer::from_json(json_text)); }

}  // namespace zarvo::ai::tokenizer::testing_util

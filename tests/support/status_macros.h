// Test assertions on Result/Status values that print the error's message.
#pragma once

#include <utility>

#include <gtest/gtest.h>

#include "base/result.h"

// Unwraps a result inside a test, failing it loudly on an error.
#define ZARVO_ASSERT_OK_AND_ASSIGN(lhs, expr)                                      \
  auto ZARVO_CONCAT_(test_result_, __LINE__) = (expr);                             \
  ASSERT_TRUE(ZARVO_CONCAT_(test_result_, __LINE__).has_value())                   \
      << ZARVO_CONCAT_(test_result_, __LINE__).error().message();                  \
  lhs = std::move(*ZARVO_CONCAT_(test_result_, __LINE__))

// Evaluates `expr` once; `auto&&` keeps a temporary result alive until the message is built.
// `error()` is reached only when the check fails, and the test then carries on.
#define ZARVO_EXPECT_OK(expr)                                               \
  do {                                                                      \
    auto&& test_status_ = (expr);                                           \
    EXPECT_TRUE(test_status_.has_value()) << test_status_.error().message(); \
  } while (0)

// A failure here returns from the enclosing function, so it fits only functions returning void.
// The `do`/`while (0)` block makes it one statement and scopes `test_status_`, letting one
// function use the macro repeatedly.
#define ZARVO_ASSERT_OK(expr)                                               \
  do {                                                                      \
    auto&& test_status_ = (expr);                                           \
    ASSERT_TRUE(test_status_.has_value()) << test_status_.error().message(); \
  } while (0)

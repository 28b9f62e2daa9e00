/*
 * Latches the outcome of a single construction attempt, pointer or error, so later callers get the
 * stored result without a retry.
 */
#include "ai/onnx/environment.h"

#include <mutex>

#include "ai/onnx/errors.h"

namespace zarvo::ai::onnx {

Result<Ort::Env*> onnx_environment() {
  static std::once_flag once;
  static Ort::Env* env = nullptr;  // never destroyed: sessions may outlive statics
  static Error failure;
  std::call_once(once, [] {
    // An exception leaving the lambda would keep the flag unset, and the next call would try
    // again.
    try {
      env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "zarvo");
    } catch (const Ort::Exception& e) {
      failure = onnx_error_to_error(e);
    } catch (const std::exception& e) {
      failure = Error(e.what(), ErrorKind::kUnavailable);
    }
  });
  if (env == nullptr) return std::unexpected(failure);
  return env;
}

}  // namespace zarvo::ai::onnx

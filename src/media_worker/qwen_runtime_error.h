// The error of the frame-set artifact operations: `failed` set when the
// operation ran and failed, clear when it cannot run here at all.
#pragma once

#include <string>

namespace zarvo::media_worker {

struct QwenRuntimeError {
  std::string message;
  bool failed = true;
};

}  // namespace zarvo::media_worker

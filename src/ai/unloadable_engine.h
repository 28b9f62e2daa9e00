// What the idle unloader and the strict clean-up need of an engine: whether
// it holds a model and how to drop it. It lives with the engines so they can
// implement it; the runtime's engine registry names it as
// runtime::UnloadableEngine.
#pragma once

#include "base/result.h"

namespace zarvo::ai {

// An engine whose model can be dropped and loaded again on next use. For
// the transcription engine "loaded" means a Whisper model is held, for the
// text-embedding engine that a model path is current.
class UnloadableEngine {
 public:
  virtual ~UnloadableEngine() = default;
  virtual bool is_loaded() const = 0;
  // Leaves the engine constructed but empty.
  virtual Status unload() = 0;
};

}  // namespace zarvo::ai

// Scratch floats a thread keeps between calls, so that a model's forward
// pass does not allocate per tile or per layer. Held in a base::ThreadSlot,
// not a thread_local std::vector: glibc aborts the process when it cannot
// register a thread_local's destructor, which a worker's first tile did
// when memory ran out under an address-space limit.
#pragma once

#include <cstddef>
#include <vector>

#include "base/thread_slot.h"

namespace zarvo::ai::tensor {

// Each use that may be live beside another has a scratch of its own: a
// function-local static.
class ThreadScratch {
 public:
  // Out of line, as is at_least: the kernels of every instruction set call
  // this one build, never one compiled for another processor.
  ThreadScratch();

  // The calling thread's buffer, with at least `values` floats. Throws
  // std::bad_alloc when memory runs out, as the buffer's growth does.
  std::vector<float>& at_least(std::size_t values);

 private:
  base::ThreadSlot<std::vector<float>> buffers_;
};

}  // namespace zarvo::ai::tensor

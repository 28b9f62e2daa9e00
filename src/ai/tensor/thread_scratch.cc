/*
 * Hands each thread a reusable float buffer that grows on demand, never shrinks here and keeps its
 * old contents.
 */
#include "ai/tensor/thread_scratch.h"

#include <new>

namespace zarvo::ai::tensor {

ThreadScratch::ThreadScratch() = default;

std::vector<float>& ThreadScratch::at_least(std::size_t values) {
  std::vector<float>* buffer = buffers_.get();
  if (buffer == nullptr) throw std::bad_alloc();
  if (buffer->size() < values) buffer->resize(values);
  return *buffer;
}

}  // namespace zarvo::ai::tensor

// Linked like the programs (program support, mimalloc and their allocation
// functions): asks for blocks that cannot exist and reports whether every
// failure came back as std::bad_alloc or a null from the nothrow forms.
// With "onnx MODEL" it instead opens MODEL in ONNX Runtime under a 4 GiB
// address-space limit: a graph that folds to a larger constant must fail
// with the runtime's error, not end the process. "escape KIND" lets an
// exception of KIND out of a thread's function; "blas-threads" prints the
// size of OpenBLAS's pool as the program started it.
#include <cblas.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <llama.h>
#include <onnxruntime_cxx_api.h>

#include "program_support.h"

namespace {

// Past any address space the machine has: the request itself must fail.
constexpr std::size_t kImpossible = std::size_t{1} << 47;

int impossible_sizes() {
  int failures = 0;
  auto expect_throw = [&](const char* what, auto&& allocate) {
    try {
      allocate();
      std::printf("%s: no failure\n", what);
      ++failures;
    } catch (const std::bad_alloc&) {
      std::printf("%s: std::bad_alloc\n", what);
    }
  };
  expect_throw("vector reserve", [] { std::vector<float> v; v.reserve(kImpossible / sizeof(float)); });
  expect_throw("new[]", [] { auto p = std::make_unique<char[]>(kImpossible); });
  expect_throw("aligned new", [] { ::operator delete(::operator new(kImpossible, std::align_val_t{4096}), std::align_val_t{4096}); });
  if (::operator new(kImpossible, std::nothrow) != nullptr) {
    std::printf("nothrow new: not null\n");
    ++failures;
  }
  // The process is still whole: ordinary allocations go on working.
  std::vector<int> fine(1000, 7);
  return failures == 0 && fine[999] == 7 ? 0 : 1;
}

int open_model(const char* model) {
  const rlim_t four_gib = rlim_t{4} << 30;
  rlimit limit{four_gib, four_gib};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  try {
    Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "allocation-child");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    Ort::Session session(env, model, options);
    std::printf("opened\n");
    return 2;
  } catch (const std::exception& e) {
    std::printf("refused: %s\n", e.what());
    return 0;
  }
}

}  // namespace

// An exception that no handler catches, thrown on a thread of its own as
// the engines' threads would, after the program's set-up; llama's library is
// loaded, so its terminate handler was installed first.
int escape(std::string_view kind) {
  volatile auto keep_llama_linked = &llama_print_system_info;
  (void)keep_llama_linked;
  zarvo::programs::init_program();
  std::thread thread([kind] {
    pthread_setname_np(pthread_self(), "escaping");
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "no_thread") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    throw std::logic_error("a fault of the program");
  });
  thread.join();
  return 2;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "escape") return escape(argv[2]);
  if (argc == 2 && std::string_view(argv[1]) == "blas-threads") {
    std::printf("%d\n", openblas_get_num_threads());
    return 0;
  }
  zarvo::programs::init_program();
  if (argc == 3 && std::string_view(argv[1]) == "onnx") return open_model(argv[2]);
  return impossible_sizes();
}

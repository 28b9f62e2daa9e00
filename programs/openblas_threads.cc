// OpenBLAS's thread pool under an address-space limit.
//
// OpenBLAS starts its pool when the library is loaded, before main: one
// thread per core, and each thread's first act is to reserve its work buffer
// of 128 MiB. On a 16-core machine that is 1.9 GB of address space before the
// program has run a line. Under a limit (ulimit -v, prlimit --as, some batch
// and container set-ups) the buffers leave too little for everything else,
// and a pool thread that cannot get its buffer retries without end: it spins
// on a core, a BLAS call handed to it never returns, and the process never
// ends, since exit() joins the pool.
//
// The pool's size is read from the environment when the library loads, and
// nothing of the program runs before that but a function in the
// executable's .preinit_array. The C library has not set up its environment
// yet at that point (what setenv writes there is overwritten before the
// libraries' initializers run), so under a finite limit, with no count the
// user gave, the function starts the program again at once with
// OPENBLAS_NUM_THREADS set to as many threads as a quarter of the limit holds
// buffers for. Nothing has run yet, so nothing is done twice. Without a
// limit, or when the pool fits, nothing changes.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zarvo::programs {
namespace {

// What each pool thread reserves: Debian's OpenBLAS 0.3 builds for x86-64
// allocate BUFFER_SIZE (32 << 22 bytes) per thread.
constexpr std::uint64_t kBufferBytesPerThread = std::uint64_t{128} << 20;
// The pool's share of the limit. The rest holds the loaded models, decoded
// frames, and every thread's stack and allocator segments, which together
// need the larger part of a limit near the smallest a run can live in.
constexpr std::uint64_t kPoolShareDivisor = 4;
// More variables than any environment has: beyond it the program runs as it
// is rather than copy the environment.
constexpr std::size_t kMaxEnvironmentEntries = 4096;

// The variables OpenBLAS reads for its pool's size, in its order.
constexpr std::string_view kThreadCountVariables[] = {"OPENBLAS_NUM_THREADS=", "GOTO_NUM_THREADS=",
                                                      "OMP_NUM_THREADS="};

std::uint64_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::uint64_t>(count) : 1;
}

// The pool size that fits the address space, or 0 when OpenBLAS's own
// choice stands.
std::uint64_t bounded_pool_size() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  const std::uint64_t fits = static_cast<std::uint64_t>(limit.rlim_cur) / kPoolShareDivisor / kBufferBytesPerThread;
  const std::uint64_t threads = fits < 1 ? 1 : fits;
  return threads < usable_cores() ? threads : 0;
}

void bound_pool_to_address_space(int, char** argv, char** envp) {
  if (argv == nullptr || envp == nullptr) return;
  std::size_t count = 0;
  for (; envp[count] != nullptr; ++count) {
    for (std::string_view variable : kThreadCountVariables) {
      if (std::strncmp(envp[count], variable.data(), variable.size()) == 0) return;
    }
  }
  if (count >= kMaxEnvironmentEntries) return;
  const std::uint64_t threads = bounded_pool_size();
  if (threads == 0) return;
  // Written by hand: neither the allocator nor the C library's formatting
  // is set up yet.
  constexpr std::string_view kName = kThreadCountVariables[0];
  char setting[kName.size() + 24] = {};
  kName.copy(setting, kName.size());
  char digits[21];
  std::size_t length = 0;
  for (std::uint64_t rest = threads; rest > 0 || length == 0; rest /= 10) digits[length++] = static_cast<char>('0' + rest % 10);
  for (std::size_t i = 0; i < length; ++i) setting[kName.size() + i] = digits[length - 1 - i];
  char* environment[kMaxEnvironmentEntries + 2];
  std::memcpy(environment, envp, count * sizeof(char*));
  environment[count] = setting;
  environment[count + 1] = nullptr;
  // Returns only when the program cannot be started again (no /proc): it
  // then runs with OpenBLAS's own pool.
  execve("/proc/self/exe", argv, environment);
}

}  // namespace
}  // namespace zarvo::programs

// Called by the dynamic linker before the initializers of the libraries the
// program loads; only an executable may have these.
__attribute__((section(".preinit_array"), used)) static void (*const zarvo_bound_openblas_pool)(int, char**, char**) =
    &zarvo::programs::bound_pool_to_address_space;

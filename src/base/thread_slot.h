// One object per thread, made on the thread's first use and destroyed when
// the thread ends, for state a `thread_local` of a type with a destructor
// would hold. glibc registers such a destructor with an allocation on each
// thread's first use, and when that allocation fails it aborts the whole
// process ("failed to register TLS destructor: out of memory"). Here a
// failed allocation is an answer the caller handles (nullptr).
//
// A slot lives as long as the process: a namespace-scope or function-local
// static. It holds a pthread key, which is never deleted, and is trivially
// destructible itself, so no exit handler runs for it either.
#pragma once

#include <pthread.h>

#include <new>
#include <utility>

namespace zarvo::base {

template <typename T>
class ThreadSlot {
 public:
  ThreadSlot() noexcept : ready_(::pthread_key_create(&key_, &destroy) == 0) {}
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // The calling thread's object, made from `args` on its first call on this
  // thread; nullptr when memory ran out (the next call tries again). An
  // exception of T's constructor passes through.
  template <typename... Args>
  T* get(Args&&... args) {
    if (!ready_) return nullptr;
    if (void* held = ::pthread_getspecific(key_)) return static_cast<T*>(held);
    T* made = new (std::nothrow) T(std::forward<Args>(args)...);
    if (made == nullptr) return nullptr;
    if (::pthread_setspecific(key_, made) != 0) {
      delete made;
      return nullptr;
    }
    return made;
  }

  // The calling thread's object if it was made; nullptr otherwise.
  T* find() const noexcept { return ready_ ? static_cast<T*>(::pthread_getspecific(key_)) : nullptr; }

 private:
  static void destroy(void* held) { delete static_cast<T*>(held); }

  pthread_key_t key_{};
  bool ready_ = false;
};

}  // namespace zarvo::base

// The two guards around each field of a run's outputs: a reader-writer lock
// for single values, a mutex for lists. Guards expose the value while held.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace zarvo::concurrency {

template <typename T>
class RwLocked {
 public:
  struct ReadGuard {
    std::shared_lock<std::shared_mutex> lock;
    const T& value;
  };
  struct WriteGuard {
    std::unique_lock<std::shared_mutex> lock;
    T& value;
  };

  RwLocked() = default;
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  ReadGuard read() const { return ReadGuard{std::shared_lock<std::shared_mutex>(mu_), value_}; }
  // The read guard only when no writer holds the value now; for callers
  // that must not wait. Never call it while this thread holds the write
  // guard: that is undefined for std::shared_mutex.
  std::optional<ReadGuard> try_read() const {
    std::shared_lock<std::shared_mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return ReadGuard{std::move(lock), value_};
  }
  WriteGuard write() { return WriteGuard{std::unique_lock<std::shared_mutex>(mu_), value_}; }

  T get() const { return read().value; }
  void set(T value) { write().value = std::move(value); }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

template <typename T>
class ListLocked {
 public:
  struct Guard {
    std::unique_lock<std::mutex> lock;
    std::vector<T>& value;
  };

  ListLocked() = default;
  ListLocked(const ListLocked&) = delete;
  ListLocked& operator=(const ListLocked&) = delete;

  Guard lock() { return Guard{std::unique_lock<std::mutex>(mu_), items_}; }
  // The guard only when the list is free now; for callers that must not wait.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard{std::move(lock), items_};
  }

  void push_back(T item) { lock().value.push_back(std::move(item)); }
  void replace(std::vector<T> items) { lock().value = std::move(items); }
  std::vector<T> snapshot() {
    auto guard = lock();
    return guard.value;
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

}  // namespace zarvo::concurrency

// ShardedMap<K, V>: a concurrent hash map split into shards, each a mutex
// over an unordered_map, so work on different keys rarely contends.
// Values are copied out; callbacks run under the key's shard lock and must
// not touch the same map.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvo::concurrency {

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class ShardedMap {
 public:
  explicit ShardedMap(std::size_t shards = 16) : shards_(shards == 0 ? 1 : shards) {}

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::optional<V> get(const K& key) const {
    const Shard& shard = shard_for(key);
    std::lock_guard<std::mutex> guard(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    const Shard& shard = shard_for(key);
    std::lock_guard<std::mutex> guard(shard.mu);
    return shard.map.contains(key);
  }

  // Inserts only when absent; true when inserted.
  bool insert(K key, V value) {
    Shard& shard = shard_for(key);
    std::lock_guard<std::mutex> guard(shard.mu);
    return shard.map.try_emplace(std::move(key), std::move(value)).second;
  }

  // Inserts or replaces; true when inserted.
  bool insert_or_assign(K key, V value) {
    Shard& shard = shard_for(key);
    std::lock_guard<std::mutex> guard(shard.mu);
    return shard.map.insert_or_assign(std::move(key), std::move(value)).second;
  }

  // Removes the entry and returns its value, if there was one.
  std::optional<V> erase(const K& key) {
    Shard& shard = shard_for(key);
    std::lock_guard<std::mutex> guard(shard.mu);
    auto node = shard.map.extract(key);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  // Runs fn(V&) on the entry under its shard lock; false when absent.
  template <typename F>
  bool update(const K& key, F&& fn) {
    Shard& shard = shard_for(key);
    std::lock_guard<std::mutex> guard(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    fn(it->second);
    return true;
  }

  // Runs fn(V&) on the entry, inserting `initial` first when absent.
  template <typename F>
  void upsert(const K& key, V initial, F&& fn) {
    Shard& shard = shard_for(key);
    std::lock_guard<std::mutex> guard(shard.mu);
    auto it = shard.map.try_emplace(key, std::move(initial)).first;
    fn(it->second);
  }

  // Visits every entry, one shard lock at a time (not a snapshot across
  // shards).
  template <typename F>
  void for_each(F&& fn) const {
    for (const Shard& shard : shards_) {
      std::lock_guard<std::mutex> guard(shard.mu);
      for (const auto& [key, value] : shard.map) fn(key, value);
    }
  }

  // Keeps the entries for which pred(key, value&) is true.
  template <typename F>
  void retain(F&& pred) {
    for (Shard& shard : shards_) {
      std::lock_guard<std::mutex> guard(shard.mu);
      for (auto it = shard.map.begin(); it != shard.map.end();) {
        it = pred(it->first, it->second) ? std::next(it) : shard.map.erase(it);
      }
    }
  }

  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::lock_guard<std::mutex> guard(shard.mu);
      total += shard.map.size();
    }
    return total;
  }

  bool empty() const { return size() == 0; }

  void clear() {
    for (Shard& shard : shards_) {
      std::unordered_map<K, V, Hash, Eq> dropped;
      std::lock_guard<std::mutex> guard(shard.mu);
      dropped.swap(shard.map);
    }
  }

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<K, V, Hash, Eq> map;
  };

  Shard& shard_for(const K& key) { return shards_[index_for(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[index_for(key)]; }
  std::size_t index_for(const K& key) const {
    // Mix the hash so identity hashes of small integers spread over shards.
    std::size_t h = Hash{}(key);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h % shards_.size();
  }

  std::vector<Shard> shards_;
};

}  // namespace zarvo::concurrency

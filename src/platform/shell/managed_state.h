// Typed, application-wide shared objects, one per type, registered once and
// looked up by any holder of the application handle.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "base/result.h"

namespace zarvo::platform::shell {

// The demangled name of a type, for messages.
std::string readable_type_name(const std::type_info& type);

class ManagedState {
 public:
  // Registers `value` for T. The first registration wins: false (and
  // nothing changes) when T is already managed or `value` is null.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    if (!value) return false;
    std::lock_guard lock(mu_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The object registered for T, or null.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Drops every registered object (at application exit): objects that hold
  // the application handle would otherwise keep each other alive.
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(values_);
    }
  }

  // Like state(), with an error naming the type when nothing is registered.
  template <typename T>
  Result<std::shared_ptr<T>> try_state() const {
    if (auto value = state<T>()) return value;
    return make_errorf(ErrorKind::kNotFound, "state not managed for {}",
                       readable_type_name(typeid(T)));
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace zarvo::platform::shell

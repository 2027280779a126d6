// Guarded<T>: a value and the mutex that guards it, reachable only while locked.
// Use with_locked(fn) for anything longer than a copy or an assignment; keep the
// work inside fn short (no network, no waiting on another thread). The pairs that
// may be held together, and in which order: README.md, "Threads and locks".
#pragma once

#include <mutex>
#include <utility>

namespace olvio {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  decltype(auto) with_locked(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace olvio

// UniqueHandle: the one owner of an operating-system handle (a file descriptor, a
// socket), closed when its owner goes; moved, never copied. The traits say what a
// handle is and how it is closed, which is the platform's business:
//   struct Traits { using Value = int; static constexpr Value INVALID = -1;
//                   static void close(Value) noexcept; };
// src/platform/linux/file_descriptor.hpp names the one the Linux platform code uses,
// UniqueFd.
#pragma once

#include <utility>

namespace olvio {

template <class Traits>
class UniqueHandle {
 public:
  using Value = typename Traits::Value;

  UniqueHandle() = default;
  explicit UniqueHandle(Value value) noexcept : value_(value) {}
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Value get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::INVALID; }

  // Gives the handle up unclosed, for a caller that closes it and wants the result.
  Value release() noexcept { return std::exchange(value_, Traits::INVALID); }
  // Closes the handle held, if any, and holds `value` instead.
  void reset(Value value = Traits::INVALID) noexcept {
    const Value old = std::exchange(value_, value);
    if (old != Traits::INVALID) Traits::close(old);
  }

 private:
  Value value_ = Traits::INVALID;
};

}  // namespace olvio

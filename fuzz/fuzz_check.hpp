// What every fuzz target shares: the input as text, and a check that stays on in
// release builds (assert does not) and makes libFuzzer keep the input as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace olvio::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace olvio::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? void(0) : ::olvio::fuzz::fail(#condition, __FILE__, __LINE__))

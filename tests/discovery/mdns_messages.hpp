// Hand-built DNS messages for the mDNS tests (mdns_test.cpp, mdns_linux_test.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.hpp"

namespace olvio::test {

constexpr std::string_view NAME = "olvio-servidor.local";
constexpr Ipv4 SERVER{192, 168, 77, 3};

using Bytes = std::vector<std::uint8_t>;

// Bytes is a plain std::vector, so argument-dependent lookup does not find this operator; callers
// outside the namespace need a using-directive.
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes u16(int value) { return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)}; }
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Length-prefixed labels without the terminating zero, so a pointer can follow.
inline Bytes labels(std::string_view dotted) {
  Bytes out;
  // With <= a trailing dot still yields its empty label, a single zero byte.
  for (std::size_t start = 0; start <= dotted.size();) {
    const std::size_t dot = std::min(dotted.find('.', start), dotted.size());
    // The length is not checked against 63, which lets a test build a label of 100 bytes.
    out = out + Bytes{static_cast<std::uint8_t>(dot - start)} + text(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}
inline Bytes name(std::string_view dotted) { return labels(dotted) + Bytes{0}; }
// The shift binds tighter than the OR: pointer(12) gives C0 0C and pointer(0x3FF) gives C3 FF.
inline Bytes pointer(int offset) { return {static_cast<std::uint8_t>(0xC0 | offset >> 8), static_cast<std::uint8_t>(offset & 0xFF)}; }
// The result is 12 bytes long, so the first name after it sits at offset 12, the usual pointer
// target.
inline Bytes header(int questions, int answers, int authority = 0, int additional = 0, int flags = 0x8400) {
  return u16(0) + u16(flags) + u16(questions) + u16(answers) + u16(authority) + u16(additional);
}
inline Bytes question(const Bytes& owner) { return owner + u16(1) + u16(1); }
// A negative length writes the real data size; any other value is written as given, so a record
// can claim 4 bytes and carry 3.
inline Bytes record(const Bytes& owner, int type, int klass, const Bytes& data, int length = -1) {
  return owner + u16(type) + u16(klass) + Bytes{0, 0, 0, 120} + u16(length < 0 ? int(data.size()) : length) + data;
}
inline Bytes a_record(const Bytes& owner, const Ipv4& ip = SERVER) { return record(owner, 1, 1, Bytes(ip.begin(), ip.end())); }

}  // namespace olvio::test

// The build's app origin (olvio://localhost/ on Linux, https://olvio.localhost/ on
// Windows) taken apart, for tests that write their addresses in terms of it and so
// run on both builds.
#pragma once

#include <string>

#include "janela/app_origin.hpp"

namespace olvio::test {

inline const std::string ORIGIN(APP_ORIGIN);
inline const std::string SCHEME(APP_SCHEME);
inline const std::string HOST(APP_HOST);

// ASCII letters in upper case: an address that differs from the origin only in case.
inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

}  // namespace olvio::test

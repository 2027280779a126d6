// UTF-8 and UTF-16 for the Windows calls: the program's texts are UTF-8, the W
// functions take and give UTF-16. Invalid input is replaced (U+FFFD), not refused.
// Also the texts of the system's error codes, in UTF-8.
#pragma once

#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace olvio::platform {

inline std::wstring to_wide(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

inline std::string to_utf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr, nullptr);
  return text;
}

// The system's message for a GetLastError or WSAGetLastError code (or an HRESULT),
// in UTF-8 and without the trailing line break; empty when the system has no text
// for it.
inline std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message(buffer != nullptr ? buffer : L"", length);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  return to_utf8(message);
}

// As system_text, but "error 1234" when the system has no text for the code.
inline std::string error_text(DWORD code) {
  std::string text = system_text(code);
  if (text.empty()) return "error " + std::to_string(code);
  return text;
}

// An HRESULT as "0x80070002", followed by the system's text in brackets when there
// is one: "0x80070002 (The system cannot find the file specified.)".
inline std::string hresult_text(HRESULT code, std::string_view system) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
  std::string text = number;
  if (!system.empty()) text += " (" + std::string(system) + ")";
  return text;
}

inline std::string hresult_text(HRESULT code) { return hresult_text(code, system_text(static_cast<DWORD>(code))); }

}  // namespace olvio::platform

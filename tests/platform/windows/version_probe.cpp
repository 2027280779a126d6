// Reads a program's version resource and icons the way Explorer does, for
// tests/packaging/windows/resources_test.py:   version_probe.exe PROGRAM
// writes one item a line in UTF-8:
//   fixed=FILE_VERSION PRODUCT_VERSION   (four numbers each, dotted)
//   translation=LANGUAGE CODEPAGE        (hexadecimal, four digits each)
//   string NAME=VALUE                    (each of NAMES in the first translation's block)
//   icons=N                              (ExtractIconExW's count of icon groups)
// Exit status 0 once GetFileVersionInfoW read the file.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void line(const std::string& text) {
  const std::string out = text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
}

std::string dotted(DWORD ms, DWORD ls) {
  char text[64];
  std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
  return text;
}

constexpr const wchar_t* NAMES[] = {L"CompanyName",      L"FileDescription", L"FileVersion",   L"InternalName",
                                    L"OriginalFilename", L"ProductName",     L"ProductVersion"};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const wchar_t* program = argv[1];
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program, &ignored);
  if (size == 0) {
    line("error=GetFileVersionInfoSizeW " + std::to_string(GetLastError()));
    return 1;
  }
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(program, 0, size, block.data())) {
    line("error=GetFileVersionInfoW " + std::to_string(GetLastError()));
    return 1;
  }
  void* value = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    line("fixed=" + dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS) + " " +
         dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
  }
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
    const auto* pair = static_cast<const WORD*>(value);
    wchar_t prefix[64];
    swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", pair[0], pair[1]);
    char text[32];
    std::snprintf(text, sizeof text, "translation=%04x %04x", pair[0], pair[1]);
    line(text);
    for (const wchar_t* name : NAMES) {
      if (VerQueryValueW(block.data(), (std::wstring(prefix) + name).c_str(), &value, &length) && length > 0)
        line("string " + utf8(name) + "=" + utf8(std::wstring(static_cast<const wchar_t*>(value), length - 1)));
    }
  }
  line("icons=" + std::to_string(ExtractIconExW(program, -1, nullptr, nullptr, 0)));
  return 0;
}

// A stand-in for the builds and programs the Windows process calls start. Its one
// argument is the self-test's; what it does is chosen by OLVIO_HELPER:
//   print      writes "1.0.11\r\n" and exits 0
//   exit3      writes nothing and exits 3
//   hang       starts a copy of itself that sleeps, writes that copy's process id and
//              its own to OLVIO_HELPER_PID_FILE, then sleeps (both two minutes at most)
//   leave      like hang, but the copy holds our standard streams, and we print and exit
//   flood-err  writes 1 MiB to standard error, then prints
//   flood-out  writes 1 MiB to standard output
//   args       writes each argument after the program name, one per line, in UTF-8
//   handle     writes whether the handle value in OLVIO_HELPER_HANDLE is the test's
//              file marca.txt here ("herdado") or not
//   ran        appends its command line, in UTF-8, to the file OLVIO_HELPER_RAN names:
//              the sign that whoever started it started it at all
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void write_all(HANDLE out, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

void print(std::string_view bytes) { write_all(::GetStdHandle(STD_OUTPUT_HANDLE), bytes); }

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string utf8(const wchar_t* wide) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(length > 0 ? length - 1 : 0, '\0');
  if (length > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
  return text;
}

// A copy of this program that only sleeps; its id goes to the pid file.
bool start_sleeper(bool with_our_streams) {
  wchar_t self[MAX_PATH];
  if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
  ::SetEnvironmentVariableW(L"OLVIO_HELPER", L"sleep");
  std::wstring line = L"\"" + std::wstring(self) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (with_our_streams) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, with_our_streams, 0, nullptr, nullptr, &startup, &info))
    return false;
  const std::string pid = std::to_string(info.dwProcessId) + " " + std::to_string(::GetCurrentProcessId());
  // The path may have any letters: the wide environment, and the whole file or none
  // for a reader that polls it.
  const wchar_t* pid_file = _wgetenv(L"OLVIO_HELPER_PID_FILE");
  if (pid_file == nullptr) return false;
  const std::wstring partial = std::wstring(pid_file) + L".tmp";
  HANDLE file = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  write_all(file, pid);
  ::CloseHandle(file);
  if (!::MoveFileExW(partial.c_str(), pid_file, MOVEFILE_REPLACE_EXISTING)) return false;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return true;
}

}  // namespace

int main() {
  const std::string mode = variable("OLVIO_HELPER");
  if (mode == "print") {
    print("1.0.11\r\n");
  } else if (mode == "exit3") {
    return 3;
  } else if (mode == "sleep") {
    ::Sleep(120'000);
  } else if (mode == "hang") {
    if (!start_sleeper(false)) return 10;
    ::Sleep(120'000);
  } else if (mode == "leave") {
    if (!start_sleeper(true)) return 10;
    print("1.0.11\r\n");
  } else if (mode == "flood-err") {
    write_all(::GetStdHandle(STD_ERROR_HANDLE), std::string(1 << 20, 'e'));
    print("1.0.11\r\n");
  } else if (mode == "flood-out") {
    print(std::string(1 << 20, 'o'));
  } else if (mode == "args") {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = 1; args != nullptr && i < count; ++i) print(utf8(args[i]) + "\n");
  } else if (mode == "handle") {
    const auto value = static_cast<std::uintptr_t>(std::strtoull(variable("OLVIO_HELPER_HANDLE").c_str(), nullptr, 10));
    // The value alone could name another handle of ours: it must be the test's file.
    wchar_t path[MAX_PATH] = L"";
    const DWORD length = ::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(value), path, MAX_PATH, 0);
    const std::wstring_view name(path, length < MAX_PATH ? length : 0);
    print(name.ends_with(L"\\marca.txt") ? "herdado" : "nao herdado");
  } else if (mode == "ran") {
    const wchar_t* record = _wgetenv(L"OLVIO_HELPER_RAN");
    if (record == nullptr) return 10;
    HANDLE file = ::CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE) return 10;
    write_all(file, utf8(::GetCommandLineW()) + "\n");
    ::CloseHandle(file);
  } else {
    return 9;
  }
  return 0;
}

// The browser process the real runtime runs beside its host, as far as a host can
// see it: a process of its own (get_BrowserProcessId) that holds the user-data
// folder while it runs, ends a while after the host closes its controller or ends
// itself, and until then makes a new host's environment on the same folder fail
// with 0x8007139F (WebView2Feedback threads 2495, 2065, 2874, 257). Only with
// OLVIO_STANDIN_LINGER_MS set (how long it lingers); otherwise the host's own
// process stands in for it, as before.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "standin.hpp"

namespace standin {

namespace {

HINSTANCE g_module = nullptr;
PROCESS_INFORMATION g_browser{};

// The default user-data folder is beside the executable, so the folder's lock is
// named after the executable's path.
const std::wstring& folder_lock_name() {
  static const std::wstring name = [] {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    unsigned long long hash = 1469598103934665603ull;
    for (const wchar_t* c = exe; *c; ++c)
      hash = (hash ^ static_cast<unsigned long long>(towlower(*c))) * 1099511628211ull;
    return L"olvio-standin-udf-" + std::to_wstring(hash);
  }();
  return name;
}

std::wstring close_event_name(DWORD host) { return L"olvio-standin-close-" + std::to_wstring(host); }

bool browser_running() { return g_browser.hProcess && WaitForSingleObject(g_browser.hProcess, 0) == WAIT_TIMEOUT; }

}  // namespace

void set_module(HINSTANCE module) { g_module = module; }

std::optional<int> linger_ms() {
  const char* value = std::getenv("OLVIO_STANDIN_LINGER_MS");
  if (!value || !*value) return std::nullopt;
  return std::atoi(value);
}

bool folder_held_by_another_browser() {
  HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, folder_lock_name().c_str());
  if (!lock) return false;
  CloseHandle(lock);
  return !browser_running();
}

DWORD start_browser() {
  if (browser_running()) return g_browser.dwProcessId;
  wchar_t dll[MAX_PATH] = {}, system[MAX_PATH] = {};
  GetModuleFileNameW(g_module, dll, MAX_PATH);
  GetSystemDirectoryW(system, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(system) + L"\\rundll32.exe\" \"" + dll + L"\",BrowserProcess " +
                         std::to_wstring(GetCurrentProcessId()) + L" " + std::to_wstring(linger_ms().value_or(0)) +
                         L" " + folder_lock_name();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    record("browser.start", {{"error", static_cast<unsigned long>(GetLastError())}});
    return 0;
  }
  CloseHandle(started.hThread);
  started.hThread = nullptr;
  g_browser = started;
  // Up once it holds the folder (bounded: 5 s).
  for (int i = 0; i < 100; ++i) {
    HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, folder_lock_name().c_str());
    if (lock) {
      CloseHandle(lock);
      break;
    }
    Sleep(50);
  }
  record("browser.start", {{"pid", started.dwProcessId}});
  return started.dwProcessId;
}

DWORD browser_pid() { return browser_running() ? g_browser.dwProcessId : 0; }

void browser_closed() {
  if (HANDLE closed = OpenEventW(EVENT_MODIFY_STATE, FALSE, close_event_name(GetCurrentProcessId()).c_str())) {
    SetEvent(closed);
    CloseHandle(closed);
  }
}

void browser_crashed() {
  if (!g_browser.hProcess) return;
  TerminateProcess(g_browser.hProcess, 1);
  WaitForSingleObject(g_browser.hProcess, 5000);
  CloseHandle(g_browser.hProcess);
  g_browser = {};
}

}  // namespace standin

// rundll32's entry: "HOST_PID LINGER_MS LOCK_NAME". Holds the folder's lock until
// LINGER_MS after its host closed the controller or ended (at most 10 minutes).
extern "C" __declspec(dllexport) void CALLBACK BrowserProcess(HWND, HINSTANCE, LPSTR arguments, int) {
  unsigned long host_pid = 0;
  int linger = 0;
  char lock_name[128] = {};
  if (std::sscanf(arguments, "%lu %d %127s", &host_pid, &linger, lock_name) != 3) return;
  const std::wstring lock_wide = standin::wide(lock_name);
  HANDLE lock = CreateMutexW(nullptr, TRUE, lock_wide.c_str());
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, standin::close_event_name(host_pid).c_str());
  HANDLE host = OpenProcess(SYNCHRONIZE, FALSE, host_pid);
  HANDLE waits[2] = {closed, host};
  WaitForMultipleObjects(host ? 2 : 1, waits, FALSE, 600000);
  Sleep(static_cast<DWORD>(linger));
  (void)lock;
  ExitProcess(0);
}

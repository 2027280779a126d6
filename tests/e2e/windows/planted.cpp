// A DLL that a hostile page or another local user leaves where the client might load
// one from. Loaded, it records it beside itself (NAME.dll.carregada) and does nothing
// else. The .def files CMake writes give it the exports of the DLL it stands for,
// every one this stub, so that a process that picks it up gets as far as running it.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 16];
  const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  ::lstrcatW(path, L".carregada");
  const HANDLE mark = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (mark != INVALID_HANDLE_VALUE) ::CloseHandle(mark);
  return TRUE;
}

extern "C" long planted_stub() { return static_cast<long>(0x80004005L); }  // E_FAIL

// A GUI-subsystem program (-mwindows), as the client will be: it reports the
// subsystem its own image was linked for and whether it can make a window, on the
// standard output handle it inherited; without one (not attached) it writes nothing
// and still exits 0. tests/platform/windows/gui_check_test.py runs it under Wine.
#include <windows.h>

#include <string>

namespace {

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(window, message, wparam, lparam);
}

bool can_make_window(HINSTANCE instance) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"OlvioGuiCheck";
  if (RegisterClassW(&window_class) == 0) return false;
  HWND window = CreateWindowExW(0, window_class.lpszClassName, L"Olvio GUI check", WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, 320, 200, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return false;
  DestroyWindow(window);
  return true;
}

int own_subsystem(HINSTANCE instance) {
  const auto* base = reinterpret_cast<const BYTE*>(instance);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return 0;
  const std::string report = "subsystem=" + std::to_string(own_subsystem(instance)) +
                             " window=" + (can_make_window(instance) ? "1" : "0") + "\n";
  DWORD written = 0;
  if (!WriteFile(out, report.data(), static_cast<DWORD>(report.size()), &written, nullptr)) return 2;
  return written == report.size() ? 0 : 2;
}

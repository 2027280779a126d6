// The seam's toast with the identity init_ui chose, for tests/packaging/windows/toast_identity_test.py:
//   toast_probe.exe
// shows one toast, which goes wherever the prefix's WinRT classes take it (the
// tests' own, which record it). Wine's SetCurrentProcessExplicitAppUserModelID keeps
// nothing, so the process's identity is not read back here.
#include <windows.h>

#include <string>

#include "platform/desktop.hpp"
#include "platform/ui.hpp"

namespace {

void line(const std::string& text) {
  const std::string out = text + "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
}

}  // namespace

int main() {
  if (auto ui = olvio::platform::init_ui(); !ui) {
    line("error=" + ui.error());
    return 1;
  }
  olvio::platform::show_toast("Mesa 4 chamou o garçom");
  return 0;
}

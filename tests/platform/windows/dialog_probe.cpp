// Reads a message box another program shows, for tests/e2e/windows/runtime_prompt_test.py:
//   dialog_probe.exe CAPTION REPORT_FILE [SECONDS]
// waits for a top-level dialog (#32770) titled CAPTION and writes REPORT_FILE in
// UTF-8, one item a line:
//   owner=0|1
//   text=... (the static text; "\n" and "\\" escaped)
//   button=ID LEFT TOP RIGHT BOTTOM TEXT (screen coordinates)
//   icon=warning|error|information|question|unknown MISMATCHED_PIXELS
// The icon is told by comparing the screen under the box's icon with the system's
// own icons drawn on the same background. Exit status 0 when the box was found.
#include <windows.h>

#include <climits>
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

std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::wstring window_text(HWND hwnd) {
  wchar_t buffer[2048]{};
  GetWindowTextW(hwnd, buffer, 2048);
  return buffer;
}

// The pixels of a screen rectangle, or of an icon drawn over `background`.
std::vector<COLORREF> pixels_of(HDC source, int x, int y, int width, int height) {
  std::vector<COLORREF> out;
  for (int row = 0; row < height; ++row)
    for (int column = 0; column < width; ++column) out.push_back(GetPixel(source, x + column, y + row));
  return out;
}

std::vector<COLORREF> drawn_icon(HICON icon, int width, int height, COLORREF background) {
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  HBRUSH brush = CreateSolidBrush(background);
  RECT all{0, 0, width, height};
  FillRect(memory, &all, brush);
  DrawIcon(memory, 0, 0, icon);
  std::vector<COLORREF> out = pixels_of(memory, 0, 0, width, height);
  SelectObject(memory, old);
  DeleteObject(brush);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return out;
}

std::string which_icon(HWND icon_control) {
  RECT r{};
  GetWindowRect(icon_control, &r);
  const int width = GetSystemMetrics(SM_CXICON), height = GetSystemMetrics(SM_CYICON);
  HDC screen = GetDC(nullptr);
  const std::vector<COLORREF> shown = pixels_of(screen, r.left, r.top, width, height);
  ReleaseDC(nullptr, screen);
  const struct {
    const char* name;
    LPCWSTR id;
  } candidates[] = {{"warning", IDI_WARNING}, {"error", IDI_ERROR}, {"information", IDI_INFORMATION},
                    {"question", IDI_QUESTION}};
  std::string best = "unknown";
  std::size_t fewest = SIZE_MAX;
  for (const auto& c : candidates) {
    const std::vector<COLORREF> drawn = drawn_icon(LoadIconW(nullptr, c.id), width, height, shown.front());
    std::size_t mismatched = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) mismatched += shown[i] != drawn[i];
    if (mismatched < fewest) {
      fewest = mismatched;
      best = c.name;
    }
  }
  return best + " " + std::to_string(fewest);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dialog_probe CAPTION REPORT_FILE [SECONDS]\n");
    return 2;
  }
  const int seconds = argc > 3 ? _wtoi(argv[3]) : 30;
  HWND box = nullptr;
  for (int i = 0; i < seconds * 10 && box == nullptr; ++i) {
    box = FindWindowW(L"#32770", argv[1]);
    if (box == nullptr || !IsWindowVisible(box)) {
      box = nullptr;
      Sleep(100);
    }
  }
  if (box == nullptr) return 1;
  Sleep(500);  // drawn by now
  std::string report = "owner=" + std::string(GetWindow(box, GW_OWNER) != nullptr ? "1" : "0") + "\n";
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t class_name[64]{};
    GetClassNameW(child, class_name, 64);
    const std::wstring kind = class_name;
    if (kind == L"Button") {
      RECT r{};
      GetWindowRect(child, &r);
      report += "button=" + std::to_string(GetDlgCtrlID(child)) + " " + std::to_string(r.left) + " " +
                std::to_string(r.top) + " " + std::to_string(r.right) + " " + std::to_string(r.bottom) + " " +
                escaped(utf8(window_text(child))) + "\n";
    } else if (kind == L"Static") {
      if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
        report += "icon=" + which_icon(child) + "\n";
      else if (!window_text(child).empty())
        report += "text=" + escaped(utf8(window_text(child))) + "\n";
    }
  }
  FILE* out = _wfopen(argv[2], L"wb");
  if (out == nullptr) return 3;
  std::fwrite(report.data(), 1, report.size(), out);
  std::fclose(out);
  return 0;
}

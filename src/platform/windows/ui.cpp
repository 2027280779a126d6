// The Win32 window and its message loop. One top-level window and one hidden
// message-only window, both owned by the UI thread: the second is where other
// threads post (the EventQueue's waker, post_to_ui_thread), so that their messages
// exist before the main window does and are dispatched by any loop on the thread,
// a message box's included. The webview host (webview.cpp) plugs in through
// MainWindow's fields.
#include "platform/ui.hpp"

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/windows/app_identity.hpp"
#include "platform/windows/main_window.hpp"
#include "platform/windows/wide.hpp"

namespace olvio::platform {
namespace {

constexpr wchar_t WINDOW_CLASS[] = L"OlvioGarcom";
constexpr wchar_t MESSAGE_CLASS[] = L"OlvioGarcomMensagens";
constexpr wchar_t TITLE[] = L"Olvio";
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPEDWINDOW;
constexpr DWORD WINDOW_EX_STYLE = 0;
// Client-area sizes in logical pixels (96 DPI).
constexpr int CLIENT_WIDTH = 1280;
constexpr int CLIENT_HEIGHT = 820;
constexpr int MIN_CLIENT_WIDTH = 360;
constexpr int MIN_CLIENT_HEIGHT = 560;
constexpr UINT LOGICAL_DPI = 96;
constexpr UINT FLASH_COUNT = 4;

constexpr UINT WM_OLVIO_DRAIN = WM_APP + 1;  // drain the running loop's EventQueue
constexpr UINT WM_OLVIO_TASK = WM_APP + 2;   // lParam: a heap std::function<void()>, run once and freed

// The shell's state, UI thread only. `focused` is what the loop's handler was last
// told; `active` and `iconic` follow the window's messages whether or not a loop runs.
struct Shell {
  MainWindow* window = nullptr;
  bool active = false;
  bool iconic = false;
  bool focused = true;
  LoopHandler* handler = nullptr;  // while the loop runs, except during a message box
  std::shared_ptr<EventQueue> queue;
  bool quit = false;
  int exit_status = 0;
  // The theme's background, for the frames before the webview paints: the class
  // brush (the system's window colour) would flash white on a dark start.
  HBRUSH background = nullptr;
};
Shell g_shell;

// Written once by init_ui, before any other thread exists; read by any thread.
std::atomic<HWND> g_messages{nullptr};

// ---- DPI ---------------------------------------------------------------------
// The process is per-monitor aware by its manifest (assets/olvio-garcom.exe.manifest).
// The per-monitor calls came with later Windows 10 releases (shcore's with 8.1):
// looked up at run time, so an older system still starts.

template <class F>
F system_function(const wchar_t* dll, const char* name) {
  HMODULE module = ::GetModuleHandleW(dll);
  if (module == nullptr) module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
using GetSystemMetricsForDpiFn = int(WINAPI*)(int, UINT);

constexpr int MDT_EFFECTIVE_DPI_VALUE = 0;

UINT window_dpi(HWND hwnd) {
  static const auto for_window = system_function<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  static const auto for_monitor = system_function<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
  if (for_window) {
    if (const UINT dpi = for_window(hwnd); dpi != 0) return dpi;
  }
  if (for_monitor) {
    UINT x = 0, y = 0;
    if (SUCCEEDED(for_monitor(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), MDT_EFFECTIVE_DPI_VALUE, &x, &y)) &&
        x != 0)
      return x;
  }
  HDC screen = ::GetDC(nullptr);
  const int dpi = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen != nullptr) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : LOGICAL_DPI;
}

// The outer size of a window whose client area is width by height logical pixels.
SIZE frame_size(int width, int height, UINT dpi) {
  static const auto adjust = system_function<AdjustWindowRectExForDpiFn>(L"user32.dll", "AdjustWindowRectExForDpi");
  RECT rect{0, 0, ::MulDiv(width, static_cast<int>(dpi), LOGICAL_DPI), ::MulDiv(height, static_cast<int>(dpi), LOGICAL_DPI)};
  if (adjust == nullptr || !adjust(&rect, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE, dpi))
    ::AdjustWindowRectEx(&rect, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

// ---- Icon --------------------------------------------------------------------

// The program's own icon (resource 1, assets/olvio-garcom.rc.in) drawn for this
// window's DPI, so the system picks the image made for that size; null in a program
// without it.
HICON resource_icon(HWND hwnd, int metric) {
  static const auto for_dpi = system_function<GetSystemMetricsForDpiFn>(L"user32.dll", "GetSystemMetricsForDpi");
  const int size = for_dpi ? for_dpi(metric, window_dpi(hwnd)) : ::GetSystemMetrics(metric);
  return static_cast<HICON>(
      ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

struct DeleteGdiObject {
  void operator()(HGDIOBJ object) const { ::DeleteObject(object); }
};
using OwnedBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, DeleteGdiObject>;

// A 32-bit icon: straight (not premultiplied) BGRA colour, top row first, and a
// mask that is set where the image is fully transparent, for whatever draws
// without the alpha channel. Null for an image that is not w*h RGBA pixels.
HICON create_icon(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.width > 256 || image.height > 256 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  OwnedBitmap colour(::CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                        nullptr, 0));
  if (!colour || bits == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  const std::size_t mask_stride = ((static_cast<std::size_t>(image.width) + 15) / 16) * 2;  // WORD-aligned rows
  std::vector<std::uint8_t> mask_bits(mask_stride * image.height, 0);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
      const std::uint8_t* rgba = &image.pixels[at];
      out[at + 0] = rgba[2];
      out[at + 1] = rgba[1];
      out[at + 2] = rgba[0];
      out[at + 3] = rgba[3];
      if (rgba[3] == 0) mask_bits[y * mask_stride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  ::GdiFlush();
  OwnedBitmap mask(::CreateBitmap(image.width, image.height, 1, 1, mask_bits.data()));
  if (!mask) return nullptr;
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask.get();
  info.hbmColor = colour.get();
  return ::CreateIconIndirect(&info);  // copies both bitmaps
}

// ---- The loop's side ---------------------------------------------------------

void quit_with(int status) {
  g_shell.quit = true;
  g_shell.exit_status = status;
  if (g_shell.queue) g_shell.queue->close();
}

// Nothing reaches the handler once the loop is ending: exiting is final.
template <class Event>
void tell_handler(const Event& event) {
  LoopHandler* handler = g_shell.handler;
  if (handler == nullptr || g_shell.quit) return;
  LoopControl control = LoopControl::Wait;
  if constexpr (std::is_same_v<Event, AppEvent>)
    control = handler->on_app_event ? handler->on_app_event(event) : LoopControl::Wait;
  else
    control = handler->on_window_event ? handler->on_window_event(WindowEvent{event}) : LoopControl::Wait;
  if (control == LoopControl::Exit) quit_with(0);
}

void report_focus() {
  if (g_shell.handler == nullptr) return;  // run_event_loop tells the state when it starts
  const bool focused = g_shell.active && !g_shell.iconic;
  if (focused == g_shell.focused) return;
  g_shell.focused = focused;
  tell_handler(FocusChanged{focused});
}

// NB: without a handler (before the loop, or during a message box) the events stay
// queued rather than being dropped (the rule in platform/ui.hpp): the webview host pumps messages while it
// starts, and what the update worker posted by then must still reach the page.
// The queue then wakes no more until taken, so whoever restores a handler drains.
void drain_events() {
  if (g_shell.handler == nullptr || g_shell.quit || !g_shell.queue) return;
  const std::deque<AppEvent> events = g_shell.queue->take();
  for (const AppEvent& event : events) {
    tell_handler(event);
    if (g_shell.quit) break;
  }
}

LRESULT CALLBACK message_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_OLVIO_DRAIN:
      drain_events();
      return 0;
    case WM_OLVIO_TASK: {
      const std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
      if (task && *task) (*task)();
      return 0;
    }
    default:
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  MainWindow* w = g_shell.window;
  switch (message) {
    case WM_NCCREATE:
      if (w != nullptr && w->hwnd == nullptr) w->hwnd = hwnd;
      break;
    case WM_GETMINMAXINFO: {
      const SIZE minimum = frame_size(MIN_CLIENT_WIDTH, MIN_CLIENT_HEIGHT, window_dpi(hwnd));
      reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {minimum.cx, minimum.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      // The system's suggestion keeps the window's logical size on the new monitor.
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (w != nullptr && w->hwnd == hwnd && w->resize_webview) {
        RECT client{};
        ::GetClientRect(hwnd, &client);
        w->resize_webview(client);
      }
      g_shell.iconic = wparam == SIZE_MINIMIZED;
      report_focus();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      if (w != nullptr && w->hwnd == hwnd && w->window_moved) w->window_moved();
      break;
    case WM_ERASEBKGND:
      if (g_shell.background != nullptr) {
        RECT client{};
        ::GetClientRect(hwnd, &client);
        ::FillRect(reinterpret_cast<HDC>(wparam), &client, g_shell.background);
        return 1;
      }
      break;
    case WM_SETFOCUS:
      if (w != nullptr && w->hwnd == hwnd && w->focus_webview) w->focus_webview();
      return 0;
    case WM_ACTIVATE:
      g_shell.active = LOWORD(wparam) != WA_INACTIVE;
      g_shell.iconic = ::IsIconic(hwnd) != FALSE;
      report_focus();
      break;
    case WM_CLOSE:
      // Never destroyed by the system: the handler decides, and the window lives
      // until the process ends.
      tell_handler(CloseRequested{});
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

std::unexpected<std::string> failed(std::string_view call) {
  return std::unexpected(std::string(call) + ": " + error_text(::GetLastError()));
}

std::expected<void, std::string> register_class(const wchar_t* name, WNDPROC procedure, bool visible) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = name;
  if (visible) {
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  }
  if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return failed("RegisterClassExW");
  return {};
}

void request_attention(const MainWindow& w) {
  if (w.hwnd == nullptr || (g_shell.active && !::IsIconic(w.hwnd))) return;
  FLASHWINFO flash{};
  flash.cbSize = sizeof flash;
  flash.hwnd = w.hwnd;
  flash.dwFlags = FLASHW_TRAY;
  flash.uCount = FLASH_COUNT;
  flash.dwTimeout = 0;  // the default rate
  ::FlashWindowEx(&flash);
}

}  // namespace

bool post_to_ui_thread(std::function<void()> task) {
  const HWND target = g_messages.load();
  if (target == nullptr || !task) return false;
  auto* posted = new std::function<void()>(std::move(task));
  if (::PostMessageW(target, WM_OLVIO_TASK, 0, reinterpret_cast<LPARAM>(posted))) return true;
  delete posted;
  return false;
}

std::expected<void, std::string> init_ui() {
  // The webview host's objects need a single-threaded apartment on this thread.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(com)) return std::unexpected("CoInitializeEx: " + error_text(static_cast<DWORD>(com)));
  choose_app_identity();  // before the first window, which the taskbar groups by it
  if (auto registered = register_class(WINDOW_CLASS, window_procedure, true); !registered) return registered;
  if (auto registered = register_class(MESSAGE_CLASS, message_procedure, false); !registered) return registered;
  if (g_messages.load() == nullptr) {
    const HWND messages = ::CreateWindowExW(0, MESSAGE_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                            ::GetModuleHandleW(nullptr), nullptr);
    if (messages == nullptr) return failed("CreateWindowExW (mensagens)");
    g_messages.store(messages);
  }
  return {};
}

EventQueue::Waker make_ui_waker(const std::shared_ptr<EventQueue>& queue) {
  std::weak_ptr<EventQueue> weak = queue;
  // Called with the queue's lock held: it only posts, never drains inline.
  return [weak] {
    const HWND target = g_messages.load();
    return !weak.expired() && target != nullptr && ::PostMessageW(target, WM_OLVIO_DRAIN, 0, 0) != FALSE;
  };
}

std::expected<MainWindow*, std::string> create_window(const WindowOptions& options) {
  if (g_shell.window != nullptr) return std::unexpected(std::string("a janela já existe"));
  auto* w = new MainWindow;
  g_shell.window = w;
  // The colours the webview host gives the runtime as its default background.
  g_shell.background = ::CreateSolidBrush(colorref_of(options.dark ? DARK_BACKGROUND : LIGHT_BACKGROUND));
  const SIZE provisional = frame_size(CLIENT_WIDTH, CLIENT_HEIGHT, LOGICAL_DPI);
  const HWND hwnd = ::CreateWindowExW(WINDOW_EX_STYLE, WINDOW_CLASS, TITLE, WINDOW_STYLE, CW_USEDEFAULT,
                                      CW_USEDEFAULT, provisional.cx, provisional.cy, nullptr, nullptr,
                                      ::GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) {
    auto error = failed("CreateWindowExW");
    g_shell.window = nullptr;
    delete w;
    return error;
  }
  w->hwnd = hwnd;
  // The monitor is known once the window exists: size it for that monitor's DPI.
  const SIZE frame = frame_size(CLIENT_WIDTH, CLIENT_HEIGHT, window_dpi(hwnd));
  ::SetWindowPos(hwnd, nullptr, 0, 0, frame.cx, frame.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Kept for the life of the window, which is the process's. The embedded PNG is
  // for a program without the icon resource (a test's).
  HICON big_icon = resource_icon(hwnd, SM_CXICON);
  HICON small_icon = resource_icon(hwnd, SM_CXSMICON);
  if ((big_icon == nullptr || small_icon == nullptr) && options.icon) {
    if (HICON icon = create_icon(*options.icon)) big_icon = small_icon = icon;
  }
  if (big_icon != nullptr) ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon));
  if (small_icon != nullptr) ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
  ::ShowWindow(hwnd, SW_SHOWNORMAL);
  ::UpdateWindow(hwnd);
  return w;
}

bool ask_yes_no(std::string_view caption, std::string_view text) {
  // Whatever workers post meanwhile waits: the modal loop dispatches the waker's
  // messages, but the handler is not called from inside the box.
  LoopHandler* running = std::exchange(g_shell.handler, nullptr);
  const int answer = ::MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(caption).c_str(),
                                   MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND);
  g_shell.handler = running;
  if (running != nullptr) {
    report_focus();
    if (const HWND target = g_messages.load()) ::PostMessageW(target, WM_OLVIO_DRAIN, 0, 0);
  }
  return answer == IDYES;
}

int run_event_loop(MainWindow&, LoopHandler handler, const std::shared_ptr<EventQueue>& queue) {
  g_shell.handler = &handler;
  g_shell.queue = queue;
  g_shell.quit = false;
  g_shell.exit_status = 0;
  g_shell.focused = true;  // what a new handler assumes
  report_focus();
  drain_events();  // what was posted before the loop, in order
  MSG message{};
  while (!g_shell.quit && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  g_shell.handler = nullptr;
  g_shell.queue.reset();
  queue->close();
  if (g_shell.window != nullptr && g_shell.window->close_webview) g_shell.window->close_webview();
  return g_shell.exit_status;
}

UiPort make_ui_port(MainWindow& w) {
  UiPort port;
  port.evaluate_script = [&w](const std::string& script) {
    if (w.evaluate_script) w.evaluate_script(script);
  };
  port.navigate = [&w](const std::string& url) {
    if (w.navigate) w.navigate(url);
  };
  port.show_call_notification = [](const std::string& text) { show_toast(text); };
  port.request_attention = [&w] { request_attention(w); };
  // The new process finds the user-data folder free only once this one's browser
  // has ended; should it not start, the view comes back.
  port.start_process = [&w](const std::filesystem::path& exe) {
    if (w.close_webview) w.close_webview();
    const bool started = start_process(exe);
    if (!started && w.reopen_webview) w.reopen_webview();
    return started;
  };
  return port;
}

}  // namespace olvio::platform

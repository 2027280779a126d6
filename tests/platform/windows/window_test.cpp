// The Win32 window and its loop under Wine: title, sizes at the display's DPI, the
// minimum size, the icon from the program's resource, the waker and posted tasks, close, focus, the
// warning box, the taskbar flash (observed from X by window.py), the shell's open
// action through the prefix's registry, and toasts, which Wine cannot show.
//
// One window per process, as in the client: made once, before the first test.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "base/assets.hpp"
#include "base/overloaded.hpp"
#include "janela/icon.hpp"
#include "platform/desktop.hpp"
#include "platform/ui.hpp"
#include "platform/windows/main_window.hpp"
#include "platform/windows/toast_xml.hpp"

namespace olvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::LoopHandler;
using platform::MainWindow;

MainWindow* g_window = nullptr;
std::optional<RgbaImage> g_icon;

class WindowEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto ui = platform::init_ui();
    ASSERT_TRUE(ui) << ui.error();
    g_icon = decode_rgba_png(assets::ICON_PNG);
    ASSERT_TRUE(g_icon);
    auto window = platform::create_window({g_icon});
    ASSERT_TRUE(window) << window.error();
    g_window = *window;
  }
};

// Dispatches the thread's messages for a while (sent and posted), as a nested loop
// of the webview host's would.
void pump_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
  }
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    pump_for(20ms);
  }
  return true;
}

SIZE client_size(HWND hwnd) {
  RECT r{};
  ::GetClientRect(hwnd, &r);
  return {r.right - r.left, r.bottom - r.top};
}

UINT dpi_of(HWND hwnd) { return ::GetDpiForWindow(hwnd); }
int scaled(int logical, UINT dpi) { return ::MulDiv(logical, static_cast<int>(dpi), 96); }

SIZE frame_for_client(int width, int height, UINT dpi) {
  RECT r{0, 0, scaled(width, dpi), scaled(height, dpi)};
  ::AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

std::string app_event_text(const AppEvent& event) {
  return std::visit(Overloaded{[](const Script& s) { return "script:" + s.text; },
                               [](const Navigate& n) { return "navigate:" + n.url; },
                               [](const Notify& n) { return "notify:" + n.text; },
                               [](const Restart&) { return std::string("restart"); },
                               [](const Exit&) { return std::string("exit"); }},
                    event);
}

// A loop run that cannot hang the suite: past its limit a close request ends it,
// and the run says so.
struct LoopRun {
  std::vector<std::string> log;  // app events and window events, in the order seen
  std::vector<DWORD> threads;    // the thread each one arrived on
  int status = -1;
  bool timed_out = false;
};

LoopRun run_loop(const std::shared_ptr<EventQueue>& queue, std::function<LoopControl(const AppEvent&)> on_app,
                 std::function<LoopControl(const WindowEvent&)> on_window, std::chrono::seconds limit = 20s) {
  LoopRun run;
  std::atomic<bool> abort{false};
  LoopHandler handler;
  handler.on_app_event = [&](const AppEvent& event) {
    run.log.push_back(app_event_text(event));
    run.threads.push_back(::GetCurrentThreadId());
    if (abort) return LoopControl::Exit;
    return on_app ? on_app(event) : LoopControl::Wait;
  };
  handler.on_window_event = [&](const WindowEvent& event) {
    run.log.push_back(std::visit(Overloaded{[](const CloseRequested&) { return std::string("close"); },
                                            [](const FocusChanged& f) {
                                              return std::string(f.focused ? "focus:true" : "focus:false");
                                            }},
                                 event));
    run.threads.push_back(::GetCurrentThreadId());
    if (abort) return LoopControl::Exit;
    return on_window ? on_window(event) : LoopControl::Wait;
  };
  std::promise<void> ended;
  std::thread watchdog([&abort, done = ended.get_future(), limit]() mutable {
    if (done.wait_for(limit) == std::future_status::ready) return;
    abort = true;
    ::PostMessageW(g_window->hwnd, WM_CLOSE, 0, 0);
  });
  run.status = platform::run_event_loop(*g_window, std::move(handler), queue);
  ended.set_value();
  watchdog.join();
  run.timed_out = abort;
  return run;
}

std::shared_ptr<EventQueue> ui_queue() {
  auto queue = std::make_shared<EventQueue>();
  queue->set_waker(platform::make_ui_waker(queue));
  return queue;
}

LoopControl exit_on_exit(const AppEvent& event) {
  return std::holds_alternative<Exit>(event) ? LoopControl::Exit : LoopControl::Wait;
}

void make_active() {
  ::ShowWindow(g_window->hwnd, SW_RESTORE);
  ::SetForegroundWindow(g_window->hwnd);
  pump_until([] { return ::GetForegroundWindow() == g_window->hwnd && !::IsIconic(g_window->hwnd); }, 5s);
  pump_for(200ms);
}

// ---- The window --------------------------------------------------------------

TEST(Window, TitleStyleAndClientSizeAtTheDisplaysDpi) {
  const HWND hwnd = g_window->hwnd;
  ASSERT_TRUE(::IsWindow(hwnd));
  wchar_t title[64]{};
  ::GetWindowTextW(hwnd, title, 64);
  EXPECT_STREQ(title, L"Olvio");
  const LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
  const LONG_PTR ex_style = ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);  // title bar, border, the three buttons
  EXPECT_TRUE(style & WS_VISIBLE);
  EXPECT_FALSE(style & (WS_MAXIMIZE | WS_MINIMIZE));
  EXPECT_FALSE(ex_style & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_APPWINDOW));
  EXPECT_EQ(::GetWindow(hwnd, GW_OWNER), nullptr);

  const UINT dpi = dpi_of(hwnd);
  const SIZE client = client_size(hwnd);
  EXPECT_EQ(client.cx, scaled(1280, dpi)) << "DPI " << dpi;
  EXPECT_EQ(client.cy, scaled(820, dpi)) << "DPI " << dpi;
  if (const char* expected = std::getenv("OLVIO_TEST_DPI")) {
    EXPECT_EQ(dpi, static_cast<UINT>(std::atoi(expected)));
  }
}

TEST(Window, ShrinksNoFurtherThanTheMinimumClientArea) {
  const HWND hwnd = g_window->hwnd;
  RECT before{};
  ::GetWindowRect(hwnd, &before);
  const UINT dpi = dpi_of(hwnd);

  MINMAXINFO info{};
  ::SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  const SIZE minimum = frame_for_client(360, 560, dpi);
  EXPECT_EQ(info.ptMinTrackSize.x, minimum.cx);
  EXPECT_EQ(info.ptMinTrackSize.y, minimum.cy);

  // The system applies the minimum to every resize, not only to dragging.
  ::SetWindowPos(hwnd, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  const SIZE client = client_size(hwnd);
  EXPECT_EQ(client.cx, scaled(360, dpi));
  EXPECT_EQ(client.cy, scaled(560, dpi));

  ::SetWindowPos(hwnd, nullptr, before.left, before.top, before.right - before.left, before.bottom - before.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_EQ(client_size(hwnd).cx, scaled(1280, dpi));
}

TEST(Window, TakesTheSuggestedRectangleWhenTheDpiChangesAndResizesTheWebview) {
  const HWND hwnd = g_window->hwnd;
  RECT before{};
  ::GetWindowRect(hwnd, &before);
  std::vector<RECT> resized;
  g_window->resize_webview = [&](const RECT& client) { resized.push_back(client); };

  RECT suggested{40, 30, 40 + 1100, 30 + 1000};
  const UINT dpi = dpi_of(hwnd);
  ::SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
  RECT now{};
  ::GetWindowRect(hwnd, &now);
  EXPECT_EQ(now.left, suggested.left);
  EXPECT_EQ(now.top, suggested.top);
  EXPECT_EQ(now.right, suggested.right);
  EXPECT_EQ(now.bottom, suggested.bottom);
  ASSERT_FALSE(resized.empty()) << "no resize_webview on WM_SIZE";
  RECT client{};
  ::GetClientRect(hwnd, &client);
  EXPECT_EQ(resized.back().right, client.right);
  EXPECT_EQ(resized.back().bottom, client.bottom);

  g_window->resize_webview = nullptr;
  ::SetWindowPos(hwnd, nullptr, before.left, before.top, before.right - before.left, before.bottom - before.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// The colour bits of an icon as 32-bit BGRA rows, top row first.
std::vector<std::uint8_t> icon_bits(HBITMAP bitmap, int width, int height, WORD bits_per_pixel) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = bits_per_pixel;
  info.bmiHeader.biCompression = BI_RGB;
  const std::size_t stride = ((static_cast<std::size_t>(width) * bits_per_pixel + 31) / 32) * 4;
  struct {
    BITMAPINFO info;
    RGBQUAD more[2];
  } with_palette{info, {}};
  std::vector<std::uint8_t> bits(stride * height);
  HDC screen = ::GetDC(nullptr);
  const int rows = ::GetDIBits(screen, bitmap, 0, height, bits.data(), &with_palette.info, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, screen);
  if (rows != height) return {};
  return bits;
}

// The image of `size` pixels in the icon file the program's resource was built from
// (OLVIO_TEST_ICO), as BGRA rows top row first; empty if the file has no DIB of it.
std::vector<std::uint8_t> ico_image(int size) {
  const char* path = std::getenv("OLVIO_TEST_ICO");
  if (path == nullptr) return {};
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> ico((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(ico.at(at) | ico.at(at + 1) << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  for (unsigned i = 0; i < u16(4); ++i) {
    const std::size_t entry = 6 + 16 * i;
    if (ico.at(entry) != size || ico.at(entry + 1) != size) continue;
    const std::size_t image = u32(entry + 12);
    if (u32(image) != 40 || u16(image + 14) != 32) return {};  // a 32-bit BITMAPINFOHEADER
    const std::size_t stride = static_cast<std::size_t>(size) * 4;
    std::vector<std::uint8_t> rows(stride * size);
    for (int y = 0; y < size; ++y) {  // stored bottom-up
      const auto from = ico.begin() + static_cast<std::ptrdiff_t>(image + 40 + (size - 1 - y) * stride);
      std::copy(from, from + static_cast<std::ptrdiff_t>(stride), rows.begin() + static_cast<std::ptrdiff_t>(y * stride));
    }
    return rows;
  }
  return {};
}

using GetSystemMetricsForDpiFn = int(WINAPI*)(int, UINT);

// What the system draws for this window at its DPI: the title bar's and Alt+Tab's sizes.
int icon_size_for(HWND hwnd, int metric) {
  const auto for_dpi = reinterpret_cast<GetSystemMetricsForDpiFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetSystemMetricsForDpi")));
  return for_dpi ? for_dpi(metric, dpi_of(hwnd)) : ::GetSystemMetrics(metric);
}

// The icons come from the program's resource, each the image drawn for its size,
// not one image scaled by the system.
TEST(Window, CarriesTheProgramsIconResourceAtTheSizesOfItsDpi) {
  const HWND hwnd = g_window->hwnd;
  for (const auto& [which, metric, name] : {std::tuple{ICON_BIG, SM_CXICON, "big"}, {ICON_SMALL, SM_CXSMICON, "small"}}) {
    SCOPED_TRACE(name);
    const auto icon = reinterpret_cast<HICON>(::SendMessageW(hwnd, WM_GETICON, which, 0));
    ASSERT_NE(icon, nullptr);
    const int size = icon_size_for(hwnd, metric);
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(icon, &info));
    EXPECT_TRUE(info.fIcon);
    ASSERT_NE(info.hbmColor, nullptr);
    BITMAP colour{};
    ASSERT_TRUE(::GetObjectW(info.hbmColor, sizeof colour, &colour));
    EXPECT_EQ(colour.bmWidth, size);
    EXPECT_EQ(colour.bmHeight, size);
    EXPECT_EQ(colour.bmBitsPixel, 32);

    const std::vector<std::uint8_t> expected = ico_image(size);
    ASSERT_FALSE(expected.empty()) << "no " << size << " px image in OLVIO_TEST_ICO";
    const std::vector<std::uint8_t> bgra = icon_bits(info.hbmColor, size, size, 32);
    ASSERT_EQ(bgra.size(), expected.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < bgra.size(); ++i) wrong += bgra[i] != expected[i];
    EXPECT_EQ(wrong, 0u) << "bytes that differ from the icon file's " << size << " px image";
    // The corner is outside the rounded square: transparent, and set in the mask.
    EXPECT_EQ(bgra[3], 0);
    const std::vector<std::uint8_t> mask = icon_bits(info.hbmMask, size, size, 1);
    ASSERT_FALSE(mask.empty());
    EXPECT_EQ(mask[0] & 0x80, 0x80);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
  }
}

// ---- The loop ----------------------------------------------------------------

TEST(Loop, EventsPostedBeforeTheLoopArriveInOrderWhenItStarts) {
  auto queue = ui_queue();
  std::thread worker([&] {
    queue->post(Script{"1"});
    queue->post(Script{"2"});
  });
  worker.join();
  // The webview host pumps messages before the loop runs; the waker's message is
  // dispatched then, with nobody to hand the events to.
  pump_for(200ms);
  queue->post(Script{"3"});
  queue->post(Exit{});
  const LoopRun run = run_loop(queue, exit_on_exit, nullptr);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.log, (std::vector<std::string>{"script:1", "script:2", "script:3", "exit"}));
}

TEST(Loop, WakerAndPostedTasksRunOnTheUiThreadEachInTheOrderSent) {
  auto queue = ui_queue();
  constexpr int COUNT = 200;
  std::vector<int> tasks;
  std::vector<DWORD> task_threads;
  std::atomic<bool> task_post_failed{false};
  auto send = [&](const std::string& name) {
    for (int i = 0; i < COUNT; ++i) {
      queue->post(Script{name + std::to_string(i)});
      if (name == "a" && !platform::post_to_ui_thread([&tasks, &task_threads, i] {
            tasks.push_back(i);
            task_threads.push_back(::GetCurrentThreadId());
          }))
        task_post_failed = true;
    }
  };
  std::thread first([&] { send("a"); });
  std::thread second([&] { send("b"); });
  first.join();
  second.join();
  // Everything above is queued or handled before this task runs, and its Exit last.
  ASSERT_TRUE(platform::post_to_ui_thread([queue] { queue->post(Exit{}); }));
  const LoopRun run = run_loop(queue, exit_on_exit, nullptr);
  EXPECT_FALSE(run.timed_out);
  EXPECT_FALSE(task_post_failed);

  std::vector<std::string> a, b;
  for (const std::string& entry : run.log) {
    if (entry.starts_with("script:a")) a.push_back(entry.substr(8));
    if (entry.starts_with("script:b")) b.push_back(entry.substr(8));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < COUNT; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
  std::vector<int> expected_tasks;
  for (int i = 0; i < COUNT; ++i) expected_tasks.push_back(i);
  EXPECT_EQ(tasks, expected_tasks);
  const DWORD ui = ::GetCurrentThreadId();
  for (const DWORD t : run.threads) EXPECT_EQ(t, ui);
  for (const DWORD t : task_threads) EXPECT_EQ(t, ui);
  EXPECT_EQ(run.log.back(), "exit");
}

TEST(Loop, ExitEndsTheLoopWithZeroAndNothingAfterItIsHandled) {
  auto queue = ui_queue();
  queue->post(Script{"before"});
  queue->post(Exit{});
  queue->post(Script{"after"});
  const LoopRun run = run_loop(queue, exit_on_exit, nullptr);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.log, (std::vector<std::string>{"script:before", "exit"}));
  EXPECT_FALSE(queue->post(Script{"later"})) << "the queue stays open after the loop";
  EXPECT_TRUE(::IsWindow(g_window->hwnd));
}

TEST(Loop, CloseGoesToTheHandlerWhichDecides) {
  auto queue = ui_queue();
  int closes = 0;
  const HWND hwnd = g_window->hwnd;
  std::thread closer([hwnd] {
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    std::this_thread::sleep_for(200ms);
    // The title bar's close button.
    ::PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  const LoopRun run = run_loop(queue, nullptr, [&](const WindowEvent& event) {
    if (!std::holds_alternative<CloseRequested>(event)) return LoopControl::Wait;
    return ++closes == 2 ? LoopControl::Exit : LoopControl::Wait;
  });
  closer.join();
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(closes, 2);
  EXPECT_TRUE(::IsWindow(g_window->hwnd)) << "the window outlives the loop";
  EXPECT_TRUE(::IsWindowVisible(g_window->hwnd));
}

// The steps run one by one on the UI thread, with time for Wine's X11 driver to
// settle the focus between them.
void run_steps_on_ui_thread(std::vector<std::function<void()>> steps, const std::shared_ptr<EventQueue>& queue) {
  std::thread([steps = std::move(steps), queue] {
    for (const auto& step : steps) {
      std::this_thread::sleep_for(400ms);
      platform::post_to_ui_thread(step);
    }
    std::this_thread::sleep_for(400ms);
    queue->post(Exit{});
  }).detach();
}

std::vector<std::string> focus_entries(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& entry : log)
    if (entry.starts_with("focus:")) out.push_back(entry);
  return out;
}

HWND other_window() {
  static HWND other = [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = ::DefWindowProcW;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"OlvioTesteOutra";
    ::RegisterClassW(&window_class);
    return ::CreateWindowExW(0, window_class.lpszClassName, L"Outro programa", WS_OVERLAPPEDWINDOW, 1000, 600, 300,
                             200, nullptr, nullptr, window_class.hInstance, nullptr);
  }();
  return other;
}

void activate_other() {
  ::ShowWindow(other_window(), SW_SHOWNORMAL);
  ::SetForegroundWindow(other_window());
}

TEST(Loop, FocusIsActiveAndNotMinimisedAndIsToldOnlyOnChange) {
  make_active();
  const HWND hwnd = g_window->hwnd;
  auto queue = ui_queue();
  run_steps_on_ui_thread(
      {
          activate_other,                                         // another program in front
          [hwnd] { ::SetForegroundWindow(hwnd); },                // back
          [hwnd] { ::ShowWindow(hwnd, SW_MINIMIZE); },            // minimised, and so inactive
          [hwnd] { ::ShowWindow(hwnd, SW_RESTORE); },             // restored and active
          [hwnd] { ::ShowWindow(hwnd, SW_SHOWMINIMIZED); },       // minimised yet still the active window
          [hwnd] { ::ShowWindow(hwnd, SW_RESTORE); },
          [hwnd] { ::SetWindowPos(hwnd, nullptr, 0, 0, 900, 700, SWP_NOMOVE | SWP_NOZORDER); },  // no change
      },
      queue);
  const LoopRun run = run_loop(queue, exit_on_exit, nullptr);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(focus_entries(run.log), (std::vector<std::string>{"focus:false", "focus:true", "focus:false", "focus:true",
                                                              "focus:false", "focus:true"}));
  ::ShowWindow(other_window(), SW_HIDE);
  const SIZE frame = frame_for_client(1280, 820, dpi_of(hwnd));
  ::SetWindowPos(hwnd, nullptr, 0, 0, frame.cx, frame.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

TEST(Loop, AWindowBehindAnotherAtTheStartIsToldFirst) {
  activate_other();
  pump_until([] { return ::GetForegroundWindow() == other_window(); }, 5s);
  pump_for(200ms);
  auto queue = ui_queue();
  queue->post(Exit{});
  const LoopRun run = run_loop(queue, exit_on_exit, nullptr);
  EXPECT_EQ(run.log, (std::vector<std::string>{"focus:false", "exit"}));
  ::ShowWindow(other_window(), SW_HIDE);
  make_active();
}

// The host may fill its fields in after the port exists (once its controller is
// ready): the port reads them at each call.
TEST(Port, ScriptsAndNavigationGoToTheHostOnceItIsThere) {
  const UiPort port = platform::make_ui_port(*g_window);
  port.evaluate_script("antes");  // no host yet: nothing, and no crash
  port.navigate("https://olvio.localhost/antes");
  std::vector<std::string> seen;
  g_window->evaluate_script = [&](const std::string& script) { seen.push_back("script:" + script); };
  g_window->navigate = [&](const std::string& url) { seen.push_back("navigate:" + url); };
  port.evaluate_script("window.__olvioBgPoll&&window.__olvioBgPoll()");
  port.navigate("https://olvio.localhost/");
  g_window->evaluate_script = nullptr;
  g_window->navigate = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{"script:window.__olvioBgPoll&&window.__olvioBgPoll()",
                                            "navigate:https://olvio.localhost/"}));
  EXPECT_FALSE(port.start_process("C:\\nao\\existe.exe"));
}

// ---- The taskbar flash, seen from X --------------------------------------------
// Wine's X11 driver turns FlashWindowEx into a _NET_WM_STATE request for
// _NET_WM_STATE_DEMANDS_ATTENTION sent to the root window; window.py counts them
// for this window at each step this test names (OLVIO_TEST_X_DIR: a folder both
// sides see). Wine drops the request for a minimised window before it reaches X,
// so the steps here are the ones X can tell apart.

fs::path x_dir() {
  const char* dir = std::getenv("OLVIO_TEST_X_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

// Tells window.py that a step is done and waits until it has counted.
bool step_done(const std::string& name) {
  std::ofstream(x_dir() / ("passo-" + name)).put('\n');
  return pump_until([&] { return fs::exists(x_dir() / ("contado-" + name)); }, 30s);
}

TEST(Attention, FlashesTheTaskbarButtonOnlyWhenTheWindowIsNotFocused) {
  if (x_dir().empty()) GTEST_SKIP() << "needs window.py to watch X";
  const UiPort port = platform::make_ui_port(*g_window);
  make_active();
  ASSERT_EQ(::GetForegroundWindow(), g_window->hwnd);
  port.request_attention();
  pump_for(300ms);  // Wine sends its X requests while it waits for messages
  ASSERT_TRUE(step_done("ativa"));

  activate_other();
  pump_until([] { return ::GetForegroundWindow() == other_window(); }, 5s);
  pump_for(200ms);
  port.request_attention();
  pump_for(300ms);
  ASSERT_TRUE(step_done("inativa"));

  make_active();
  port.request_attention();
  pump_for(300ms);
  ASSERT_TRUE(step_done("de-volta"));
  ::ShowWindow(other_window(), SW_HIDE);
}

// ---- The warning box ----------------------------------------------------------

// Presses a button of the box captioned `caption` a while after it shows, through a
// task posted to the UI thread, which the box's own loop runs. Its text comes back.
std::future<std::wstring> answer_box(const wchar_t* caption, int button,
                                     std::chrono::milliseconds after = 0ms) {
  return std::async(std::launch::async, [caption, button, after] {
    HWND box = nullptr;
    for (int i = 0; i < 200 && box == nullptr; ++i) {
      box = ::FindWindowW(L"#32770", caption);
      if (box == nullptr) std::this_thread::sleep_for(50ms);
    }
    if (box == nullptr) return std::wstring(L"(no box)");
    std::wstring text;
    for (HWND child = ::GetWindow(box, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
      wchar_t class_name[32]{};
      ::GetClassNameW(child, class_name, 32);
      wchar_t buffer[1024]{};
      if (std::wstring_view(class_name) == L"Static" && ::GetWindowTextW(child, buffer, 1024) > 0) text = buffer;
    }
    std::this_thread::sleep_for(after);
    platform::post_to_ui_thread([box, button] { ::SendMessageW(::GetDlgItem(box, button), BM_CLICK, 0, 0); });
    return text;
  });
}

TEST(Prompt, AnswersYesOrNoAndShowsTheTextAsGiven) {
  const struct {
    int button;
    bool expected;
  } cases[] = {{IDYES, true}, {IDNO, false}};
  for (const auto& c : cases) {
    auto seen = answer_box(L"Olvio caixa", c.button);
    EXPECT_EQ(platform::ask_yes_no("Olvio caixa", "Primeira linha ção.\n\nSegunda?"), c.expected);
    EXPECT_EQ(seen.get(), L"Primeira linha ção.\n\nSegunda?");
  }
}

TEST(Prompt, DuringTheLoopWhatWorkersPostWaitsForTheBoxToClose) {
  auto queue = ui_queue();
  bool in_box = false;
  std::vector<bool> handled_in_box;
  ASSERT_TRUE(platform::post_to_ui_thread([&] {
    auto seen = answer_box(L"Olvio durante", IDNO, 600ms);
    std::thread([queue] {
      std::this_thread::sleep_for(100ms);
      queue->post(Script{"meanwhile"});
    }).detach();
    in_box = true;
    platform::ask_yes_no("Olvio durante", "?");
    in_box = false;
    seen.get();
    queue->post(Exit{});
  }));
  const LoopRun run = run_loop(queue, [&](const AppEvent& event) {
    handled_in_box.push_back(in_box);
    return exit_on_exit(event);
  }, nullptr);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.log, (std::vector<std::string>{"script:meanwhile", "exit"}));
  EXPECT_EQ(handled_in_box, (std::vector<bool>{false, false}));
}

// ---- Toasts ------------------------------------------------------------------

TEST(Toast, DocumentIsSilentTitledOlvioAndCarriesTheTextEscaped) {
  const struct {
    std::string text;
    std::wstring body;
  } cases[] = {
      {"Mesa 4 chamou", L"Mesa 4 chamou"},
      {"<b>&\"'</b>", L"&lt;b&gt;&amp;&quot;&apos;&lt;/b&gt;"},
      {"Ação: café", L"A\u00e7\u00e3o: caf\u00e9"},
      {std::string("a\0z\tb\x01" "c", 7), L"a z\tb c"},
      {"\xEF\xBF\xBE", L" "},  // U+FFFE: no XML character
      {"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::toast_xml(c.text),
              L"<toast><visual><binding template=\"ToastGeneric\"><text>Olvio</text><text>" + c.body +
                  L"</text></binding></visual><audio silent=\"true\"/></toast>")
        << c.text;
  }
}

// Wine has no notification classes: the call fails inside and must say nothing.
TEST(Toast, ReturnsQuietlyOnTheUiThreadAndOnAWorkerAndLeavesTheUiApartmentAsItWas) {
  const auto started = std::chrono::steady_clock::now();
  platform::show_toast("Mesa 4 chamou");
  const auto on_ui = std::chrono::steady_clock::now() - started;
  auto on_worker = std::async(std::launch::async, [] {
    const auto t = std::chrono::steady_clock::now();
    platform::show_toast("Mesa 5 chamou");
    return std::chrono::steady_clock::now() - t;
  });
  ASSERT_EQ(on_worker.wait_for(10s), std::future_status::ready);
  EXPECT_LT(on_ui, 10s);
  EXPECT_LT(on_worker.get(), 10s);
  std::printf("toast: %lld ms on the UI thread\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(on_ui).count()));
  // Still the single-threaded apartment init_ui made: joining it again says so.
  const HRESULT again = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  EXPECT_EQ(again, S_FALSE);
  if (SUCCEEDED(again)) ::CoUninitialize();
}

// ---- The shell's open action -----------------------------------------------------
// Handlers of the test's own in the prefix's classes (Wine's shell reads
// HKEY_CLASSES_ROOT only, not HKCU's share of it): cmd.exe appends what it was
// given to a file.

class ShellOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH]{};
    ::GetTempPathW(MAX_PATH, temp);
    folder_ = fs::path(temp) / ("olvio-abrir-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(folder_);
    record_ = folder_ / "aberto.txt";
    const std::wstring command = L"C:\\windows\\system32\\cmd.exe /c echo %1>>\"" + record_.native() + L"\"";
    clean();
    // Wine's prefix maps .pdf to a class of its own: borrowed for the test, then put back.
    pdf_class_ = value(L".pdf");
    set(L".pdf", L"", L"OlvioTeste.Pdf");
    set(L"OlvioTeste.Pdf\\shell\\open\\command", L"", command);
    set(L"olvio-teste", L"URL Protocol", L"");
    set(L"olvio-teste\\shell\\open\\command", L"", command);
  }
  void TearDown() override {
    clean();
    if (pdf_class_)
      set(L".pdf", L"", *pdf_class_);
    else
      ::RegDeleteTreeW(HKEY_CLASSES_ROOT, L".pdf");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  static std::optional<std::wstring> value(const wchar_t* key) {
    wchar_t buffer[256]{};
    DWORD size = sizeof buffer;
    if (::RegGetValueW(HKEY_CLASSES_ROOT, key, nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return std::wstring(buffer);
  }
  static void set(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    HKEY opened = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(opened, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(value.c_str()), static_cast<DWORD>((value.size() + 1) * 2));
    ::RegCloseKey(opened);
  }
  static void clean() {
    for (const wchar_t* key : {L"OlvioTeste.Pdf", L"olvio-teste"})
      ::RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
  }
  // What the handlers were given so far, once `lines` lines are there (or the time is up).
  std::vector<std::string> recorded(std::size_t lines, std::chrono::seconds limit = 20s) const {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      out.clear();
      std::ifstream in(record_);
      for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) out.push_back(line);
      }
      if (out.size() >= lines || std::chrono::steady_clock::now() >= end) return out;
      std::this_thread::sleep_for(100ms);
    }
  }
  fs::path folder_;
  fs::path record_;
  std::optional<std::wstring> pdf_class_;
};

TEST_F(ShellOpen, APdfOpensWithThePdfHandlerWhateverItsNameAndOtherTypesNot) {
  const fs::path named_otherwise = folder_ / "relatorio.bin";
  const fs::path other_type = folder_ / "outro.pdf";
  std::ofstream(named_otherwise) << "%PDF-1.4\n";
  std::ofstream(other_type) << "%PDF-1.4\n";
  platform::open_file_with_default_for_type(other_type, "application/PDF");
  platform::open_file_with_default_for_type(other_type, "text/plain");
  platform::open_file_with_default_for_type(named_otherwise, "application/pdf");
  recorded(1);
  std::this_thread::sleep_for(1s);  // time for anything wrongly started to write too
  const auto lines = recorded(1, 0s);
  ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "nothing opened" : lines.back());
  EXPECT_NE(lines[0].find("relatorio.bin"), std::string::npos) << lines[0];
}

TEST_F(ShellOpen, AnAddressGoesToItsSchemesHandler) {
  platform::open_with_default_handler("olvio-teste:mesa/4");
  const auto lines = recorded(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("olvio-teste:mesa/4"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace olvio

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new olvio::WindowEnvironment);
  return RUN_ALL_TESTS();
}

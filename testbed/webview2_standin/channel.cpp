// The stand-in's plumbing: texts, the UI thread and its task window, and the
// connection to the test.
// winsock2.h before windows.h (standin.hpp), which would bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "standin.hpp"

namespace standin {

std::string utf8(const wchar_t* text) {
  if (!text || !*text) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

Json optional_text(const wchar_t* text) { return text ? Json(utf8(text)) : Json(nullptr); }

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

LPWSTR co_string(std::string_view text) {
  const std::wstring w = wide(text);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (out) {
    std::copy(w.begin(), w.end(), out);
    out[w.size()] = L'\0';
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? ALPHABET[(v >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

namespace {

std::atomic<DWORD> ui_thread{0};
HWND task_window = nullptr;
constexpr UINT RUN_TASK = WM_APP + 0x51;

LRESULT CALLBACK task_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == RUN_TASK) {
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
    (*task)();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

std::mutex send_mutex;
SOCKET channel = INVALID_SOCKET;

}  // namespace

// A message-only window of the UI thread: whatever loop the host runs there (its
// own, or a message box's) dispatches the tasks posted to it.
void set_ui_thread() {
  if (ui_thread.load() != 0) return;
  ui_thread = GetCurrentThreadId();
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = task_window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"OlvioWebView2StandInTasks";
  RegisterClassW(&window_class);
  task_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                window_class.hInstance, nullptr);
}

bool on_ui_thread() { return GetCurrentThreadId() == ui_thread.load(); }

void post_to_ui(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  if (!task_window || !PostMessageW(task_window, RUN_TASK, 0, reinterpret_cast<LPARAM>(boxed))) {
    record("stand-in", {{"error", "could not post to the UI thread"}});
    delete boxed;
  }
}

void connect_to_test() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* port = std::getenv("OLVIO_STANDIN_PORT");
    if (!port || !*port) return;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (s != INVALID_SOCKET) closesocket(s);
      return;
    }
    channel = s;
  });
}

void start_reading(std::function<void(Json command)> on_command) {
  static std::once_flag once;
  std::call_once(once, [&on_command] {
    if (channel == INVALID_SOCKET) return;
    std::thread([on_command = std::move(on_command)] {
      std::string buffer;
      char chunk[4096];
      for (;;) {
        const int n = recv(channel, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, n);
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
          Json command = Json::parse(buffer.substr(0, end), nullptr, false);
          if (command.is_discarded()) {
            send({{"error", "not JSON"}, {"line", buffer.substr(0, end)}});
            continue;
          }
          on_command(std::move(command));
        }
      }
    }).detach();
  });
}

void send(const Json& message) {
  if (channel == INVALID_SOCKET) return;
  const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard lock(send_mutex);
  for (std::size_t sent = 0; sent < line.size();) {
    const int n = ::send(channel, line.data() + sent, static_cast<int>(line.size() - sent), 0);
    if (n <= 0) return;
    sent += n;
  }
}

void record(std::string_view call, Json args, Json extra) {
  Json line{{"call", call}, {"args", std::move(args)}, {"ui", on_ui_thread()}};
  line.update(extra);
  send(line);
}

HRESULT not_implemented(std::string_view call) {
  record(call, Json::object(), {{"not_implemented", true}});
  return E_NOTIMPL;
}

HRESULT Handlers::add(IUnknown* handler, EventRegistrationToken* token) {
  static std::atomic<std::int64_t> next{1};
  if (!handler || !token) return E_POINTER;
  token->value = next++;
  handler->AddRef();
  list_.emplace_back(token->value, handler);
  return S_OK;
}

HRESULT Handlers::remove(EventRegistrationToken token) {
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->first == token.value) {
      it->second->Release();
      list_.erase(it);
      return S_OK;
    }
  }
  return S_OK;  // an unknown token is no error, as for the runtime
}

}  // namespace standin

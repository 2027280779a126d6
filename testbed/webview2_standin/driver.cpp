// A minimal WebView2 host for the stand-in's own test (webview2_standin_test.py): a
// window, the loader beside the executable, the environment and controller, and one
// plain answer per event. Its faults on demand show that the stand-in sees them:
//   driver.exe [--complete-twice | --complete-off-ui | --over-release]
// Resource requests are answered from a worker, back on the UI thread as a host
// must: "hello {uri}", or 3 MiB of the bytes 0..255 for a path ending in /large.
#include <windows.h>

#include <shellapi.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <functional>
#include <string>
#include <thread>

namespace {

template <class Interface, class... Args>
class Callback : public Interface {
 public:
  explicit Callback(std::function<HRESULT(Args...)> body) : body_(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives as long as the driver
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_(args...); }

 private:
  std::function<HRESULT(Args...)> body_;
  ULONG refs_ = 1;
};

template <class Interface, class... Args, class Body>
Interface* callback(Body body) {
  return new Callback<Interface, Args...>(std::move(body));
}

constexpr UINT RUN_TASK = WM_APP + 1;
HWND window = nullptr;
ICoreWebView2Environment* environment = nullptr;
ICoreWebView2Controller* controller = nullptr;
ICoreWebView2* webview = nullptr;
std::wstring fault;

void post_to_ui(std::function<void()> task) {
  PostMessageW(window, RUN_TASK, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == RUN_TASK) {
    auto* task = reinterpret_cast<std::function<void()>*>(lparam);
    (*task)();
    delete task;
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

std::wstring take(LPWSTR text) {
  std::wstring out = text ? text : L"";
  CoTaskMemFree(text);
  return out;
}

std::string narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(static_cast<char>(c));  // the test's addresses are ASCII
  return out;
}

void answer(ICoreWebView2WebResourceRequestedEventArgs* args, ICoreWebView2Deferral* deferral, const std::string& body) {
  IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
  ICoreWebView2WebResourceResponse* response = nullptr;
  environment->CreateWebResourceResponse(stream, 200, L"OK", L"Content-Type: text/plain\r\nCache-Control: no-store",
                                         &response);
  args->put_Response(response);
  response->Release();
  stream->Release();
  if (fault == L"--complete-off-ui") {
    std::thread([deferral, args] {
      deferral->Complete();
      deferral->Release();
      args->Release();
    }).join();
    return;
  }
  deferral->Complete();
  if (fault == L"--complete-twice") deferral->Complete();
  deferral->Release();
  args->Release();
}

void wire_webview() {
  EventRegistrationToken token;
  webview->AddWebResourceRequestedFilter(L"https://olvio.localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  webview->add_WebResourceRequested(
      callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
          [](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            ICoreWebView2WebResourceRequest* request = nullptr;
            args->get_Request(&request);
            LPWSTR uri = nullptr;
            request->get_Uri(&uri);
            const std::string address = narrow(take(uri));
            request->Release();
            ICoreWebView2Deferral* deferral = nullptr;
            args->GetDeferral(&deferral);
            args->AddRef();
            std::thread([args, deferral, address] {
              std::string body = "hello " + address;
              if (address.ends_with("/large")) {
                body.resize(3 << 20);
                for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 256);
              }
              post_to_ui([args, deferral, body] { answer(args, deferral, body); });
            }).detach();
            return S_OK;
          }),
      &token);
  webview->add_WebMessageReceived(
      callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
          [](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
            LPWSTR text = nullptr;
            if (SUCCEEDED(args->TryGetWebMessageAsString(&text)))
              sender->ExecuteScript((L"echo(" + take(text) + L")").c_str(), nullptr);
            return S_OK;
          }),
      &token);
  webview->add_NavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            const std::wstring address = take(uri);
            if (address.starts_with(L"https://olvio.localhost/")) return S_OK;
            args->put_Cancel(TRUE);
            BOOL gesture = FALSE;
            args->get_IsUserInitiated(&gesture);
            if (gesture && address.starts_with(L"https:"))
              ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
            return S_OK;
          }),
      &token);
  webview->add_NewWindowRequested(
      callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return args->put_Handled(TRUE); }),
      &token);
  webview->add_ProcessFailed(
      callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
          [](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) {
            const int answer = MessageBoxW(nullptr, L"The browser process ended.", L"Stand-in driver",
                                           MB_YESNO | MB_ICONWARNING);
            ExitProcess(answer == IDYES ? 5 : 4);
            return S_OK;
          }),
      &token);
  webview->AddScriptToExecuteOnDocumentCreated(L"window.driver = true;", nullptr);
  webview->Navigate(L"https://olvio.localhost/start");
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR command_line, int) {
  fault = command_line;
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"OlvioStandInDriver";
  RegisterClassW(&window_class);
  window = CreateWindowExW(0, window_class.lpszClassName, L"Stand-in driver", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                           CW_USEDEFAULT, 640, 480, nullptr, nullptr, instance, nullptr);
  ShowWindow(window, SW_SHOW);

  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring loader = path;
  loader = loader.substr(0, loader.find_last_of(L'\\') + 1) + L"WebView2Loader.dll";
  HMODULE module = LoadLibraryW(loader.c_str());
  if (!module) return 2;
  using Create = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create) return 3;
  const HRESULT hr = create(
      nullptr, nullptr, nullptr,
      callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
          [](HRESULT result, ICoreWebView2Environment* created) {
            if (FAILED(result)) ExitProcess(6);
            environment = created;
            environment->AddRef();
            return environment->CreateCoreWebView2Controller(
                window, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                 ICoreWebView2Controller*>([](HRESULT result, ICoreWebView2Controller* created) {
                  if (FAILED(result)) ExitProcess(7);
                  controller = created;
                  controller->AddRef();
                  RECT bounds;
                  GetClientRect(window, &bounds);
                  controller->put_Bounds(bounds);
                  controller->get_CoreWebView2(&webview);
                  // One reference taken, two given back.
                  if (fault == L"--over-release") webview->Release(), webview->Release();
                  wire_webview();
                  return S_OK;
                }));
          }));
  if (FAILED(hr)) return 8;

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

// The webview of the Windows build: WebView2, through the loader DLL beside the
// executable. Creation is asynchronous (environment, then controller, then the
// document-creation scripts, then the first address); a failure on that way, or the
// runtime's processes ending before the first page, goes to on_runtime_failure, or
// back to the caller while create_webview is still running.
//
// Threads: every WebView2 object lives on the UI thread and is touched there only.
// A Responder may run anywhere: it carries the request's number and the answer as
// plain data, and post_to_ui_thread brings both back to the UI thread, where the
// response is built and the deferral completed.
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/ui.hpp"
#include "base/build_settings.hpp"
#include "platform/windows/main_window.hpp"
#include "platform/windows/signature.hpp"
#include "platform/windows/webview2_com.hpp"
#include "platform/windows/webview2_rules.hpp"
#include "platform/windows/wide.hpp"

namespace olvio::platform {
namespace {

constexpr const wchar_t* LOADER_DLL = L"WebView2Loader.dll";
constexpr const char* CREATE_ENVIRONMENT = "CreateCoreWebView2EnvironmentWithOptions";
// The browser's arguments: the usual set for an embedded view, with media that may
// play without a user's gesture.
constexpr const wchar_t* BROWSER_ARGUMENTS =
    L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";
// Read by the runtime when it starts, so the view is never white before the first
// paint (the controller's colour property is newer than this SDK). Hex ARGB.
constexpr const wchar_t* BACKGROUND_VARIABLE = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";
constexpr const wchar_t* DARK_BACKGROUND = L"FF161412";
constexpr const wchar_t* LIGHT_BACKGROUND = L"FFF6F3EE";

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

std::string system_text(HRESULT code) {
  const std::string text = error_text(static_cast<DWORD>(code));
  return text == "error " + std::to_string(static_cast<DWORD>(code)) ? std::string() : text;
}

std::string failure(std::string_view call, HRESULT code) { return webview2_error(call, code, system_text(code)); }

// Environment options of our own: the browser arguments; no language, no minimum
// runtime version.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(std::wstring arguments) : arguments_(std::move(arguments)) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return give_com_string(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return keep(arguments_, value); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give_com_string(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return keep(language_, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return give_com_string(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    return keep(target_version_, value);
  }

 private:
  static HRESULT keep(std::wstring& field, LPCWSTR value) {
    try {
      field = value != nullptr ? value : L"";
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  std::wstring arguments_;
  std::wstring language_;
  std::wstring target_version_;
};

// A request under the app origin that waits for its answer.
struct PendingRequest {
  ComRef<ICoreWebView2WebResourceRequestedEventArgs> args;
  ComRef<ICoreWebView2Deferral> deferral;
};

struct Host {
  MainWindow* window = nullptr;
  WebViewOptions options;
  ComRef<ICoreWebView2Environment> environment;
  ComRef<ICoreWebView2Controller> controller;
  ComRef<ICoreWebView2> webview;
  ComRef<ICoreWebView2ExecuteScriptCompletedHandler> script_done;
  // The first address, or a later one asked for before the view could go there.
  std::wstring next_address;
  int scripts_pending = 0;  // document-creation scripts not yet confirmed
  bool creating = false;    // create_webview is on the stack: failures go back through it
  std::optional<std::string> failure_while_creating;
  bool failed = false;
  bool first_page_loaded = false;
  std::uint64_t next_request = 0;
  std::unordered_map<std::uint64_t, PendingRequest> pending;
};

void report_failure(Host& host, std::string text) {
  if (std::exchange(host.failed, true)) return;
  if (host.creating) {
    host.failure_while_creating = std::move(text);
    return;
  }
  if (host.options.on_runtime_failure) host.options.on_runtime_failure(std::move(text));
}

bool succeeded(Host& host, HRESULT result, std::string_view call) {
  if (SUCCEEDED(result)) return true;
  report_failure(host, failure(call, result));
  return false;
}

NavigationVerdict decide(const std::function<NavigationVerdict(std::string_view)>& rule, std::string_view uri) {
  return rule ? rule(uri) : NavigationVerdict::Cancel;
}

// Sets the response (when one can be made) and completes the deferral; after this
// the request is forgotten. UI thread.
void answer(Host& host, PendingRequest& request, const AppResponse& response) {
  auto body = ComRef<IStream>::adopt(::SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                                         static_cast<UINT>(response.body.size())));
  ComRef<ICoreWebView2WebResourceResponse> made;
  if (host.environment && (body || response.body.empty())) {
    const std::wstring reason = to_wide(reason_phrase(response.status));
    const std::wstring headers = to_wide(response_header_lines(response.headers));
    host.environment->CreateWebResourceResponse(body.get(), response.status, reason.c_str(), headers.c_str(), made.put());
  }
  // NB: without a response the runtime would fetch the address itself; a body too
  // large for memory becomes an empty 502 rather than that.
  if (!made && host.environment)
    host.environment->CreateWebResourceResponse(nullptr, 502, L"Bad Gateway", L"", made.put());
  if (made) request.args->put_Response(made.get());
  if (request.deferral) request.deferral->Complete();
}

void finish_request(Host& host, std::uint64_t id, const AppResponse& response) {
  auto found = host.pending.find(id);
  if (found == host.pending.end()) return;
  PendingRequest request = std::move(found->second);
  host.pending.erase(found);
  answer(host, request, response);
}

// What a Responder takes across threads: the request's number, no WebView2 object.
// A responder dropped unanswered still completes its request, with an empty 502, so
// the runtime never waits for it. At the process's end nothing is posted any more
// (post_to_ui_thread fails): the requests end with the runtime's processes.
struct ResponseTicket {
  Host* host;
  std::uint64_t id;
  std::atomic<bool> answered{false};
  ResponseTicket(Host* h, std::uint64_t i) : host(h), id(i) {}
  ResponseTicket(const ResponseTicket&) = delete;
  ResponseTicket& operator=(const ResponseTicket&) = delete;
  ~ResponseTicket() {
    if (answered.load()) return;
    try {
      post_to_ui_thread([h = host, i = id] { finish_request(*h, i, AppResponse{502, {}, {}}); });
    } catch (...) {
    }
  }
};

Responder make_responder(Host& host, std::uint64_t id) {
  auto ticket = std::make_shared<ResponseTicket>(&host, id);
  return [ticket](AppResponse response) {
    if (ticket->answered.exchange(true)) return;
    post_to_ui_thread([h = ticket->host, i = ticket->id, response = std::move(response)] {
      finish_request(*h, i, response);
    });
  };
}

HRESULT on_resource_requested(Host& host, ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (host.failed || args == nullptr) return S_OK;
  PendingRequest request{args, nullptr};
  ComRef<ICoreWebView2WebResourceRequest> what;
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_Request(what.put())) || !what || FAILED(what->get_Uri(&raw_uri))) {
    ::CoTaskMemFree(raw_uri);
    answer(host, request, AppResponse{400, {}, {}});
    return S_OK;
  }
  std::string uri = to_utf8(take_com_string(raw_uri));
  if (FAILED(args->GetDeferral(request.deferral.put())) || !request.deferral) {
    answer(host, request, AppResponse{502, {}, {}});
    return S_OK;
  }
  const std::uint64_t id = host.next_request++;
  host.pending.emplace(id, std::move(request));
  Responder respond = make_responder(host, id);
  if (host.options.on_app_request) host.options.on_app_request(std::move(uri), std::move(respond));
  return S_OK;
}

HRESULT on_message(Host& host, ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (host.failed || args == nullptr || !host.webview || !host.options.on_message) return S_OK;
  LPWSTR raw = nullptr;
  const HRESULT got_sender = args->get_Source(&raw);
  const std::string sender = to_utf8(take_com_string(raw));
  raw = nullptr;
  const HRESULT got_page = host.webview->get_Source(&raw);
  const std::string page = to_utf8(take_com_string(raw));
  if (FAILED(got_sender) || FAILED(got_page) || !accepts_message(sender, page, host.options.app_origin)) return S_OK;
  raw = nullptr;
  // Only a string: anything else posted (an object, a number) fails here.
  const HRESULT got_text = args->TryGetWebMessageAsString(&raw);
  std::string text = to_utf8(take_com_string(raw));
  if (FAILED(got_text)) return S_OK;
  host.options.on_message(std::move(text));
  return S_OK;
}

// Top-level navigations and those of frames, as in the Linux build: a frame may
// not load an outside address either, and opens it only on a user's gesture.
HRESULT on_navigation_starting(Host& host, ICoreWebView2NavigationStartingEventArgs* args) {
  if (args == nullptr) return S_OK;
  LPWSTR raw = nullptr;
  const HRESULT got_uri = args->get_Uri(&raw);
  const std::string uri = to_utf8(take_com_string(raw));
  if (FAILED(got_uri) || host.failed) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  BOOL user_initiated = FALSE;
  if (FAILED(args->get_IsUserInitiated(&user_initiated))) user_initiated = FALSE;
  const NavigationAction action =
      navigation_action(decide(host.options.decide_navigation, uri), user_initiated != FALSE);
  if (action.cancel) args->put_Cancel(TRUE);
  if (action.open_outside) open_with_default_handler(uri);
  return S_OK;
}

HRESULT on_new_window(Host& host, ICoreWebView2NewWindowRequestedEventArgs* args) {
  if (args == nullptr) return S_OK;
  // Handled without a new window given: the runtime opens none.
  args->put_Handled(TRUE);
  LPWSTR raw = nullptr;
  const HRESULT got_uri = args->get_Uri(&raw);
  const std::string uri = to_utf8(take_com_string(raw));
  if (FAILED(got_uri) || host.failed) return S_OK;
  BOOL user_initiated = FALSE;
  if (FAILED(args->get_IsUserInitiated(&user_initiated))) user_initiated = FALSE;
  if (navigation_action(decide(host.options.decide_new_window, uri), user_initiated != FALSE).open_outside)
    open_with_default_handler(uri);
  return S_OK;
}

// Before the first page: the runtime is not usable, and the user is told. After it,
// as in the Linux build, nothing: the view stays as the runtime leaves it. A
// renderer that is only slow to answer is not a failure.
HRESULT on_process_failed(Host& host, ICoreWebView2ProcessFailedEventArgs* args) {
  if (host.first_page_loaded || args == nullptr) return S_OK;
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  if (FAILED(args->get_ProcessFailedKind(&kind))) kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) return S_OK;
  report_failure(host, kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
                           ? "WebView2 error: ProcessFailed: render process exited"
                           : "WebView2 error: ProcessFailed: browser process exited");
  return S_OK;
}

void go_to_next_address(Host& host) {
  if (host.failed || !host.webview || host.scripts_pending > 0 || host.next_address.empty()) return;
  const std::wstring address = std::exchange(host.next_address, std::wstring());
  succeeded(host, host.webview->Navigate(address.c_str()), "Navigate");
}

// The scripts apply only to documents created after the runtime confirmed them, so
// the first address waits for both confirmations.
void add_document_scripts(Host& host) {
  std::vector<std::string> scripts{top_document_only(ipc_channel_script())};
  if (!host.options.bridge_script.empty()) scripts.push_back(top_document_only(host.options.bridge_script));
  host.scripts_pending = static_cast<int>(scripts.size());
  auto confirmed = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [h = &host](HRESULT result, LPCWSTR) -> HRESULT {
        if (!succeeded(*h, result, "AddScriptToExecuteOnDocumentCreated")) return S_OK;
        --h->scripts_pending;
        go_to_next_address(*h);
        return S_OK;
      });
  for (const std::string& script : scripts) {
    if (host.failed) return;
    const std::wstring text = to_wide(script);
    if (!succeeded(host, host.webview->AddScriptToExecuteOnDocumentCreated(text.c_str(), confirmed.get()),
                   "AddScriptToExecuteOnDocumentCreated"))
      return;
  }
}

// Registers a handler for one of the view's events; the view keeps it as long as it lives.
template <class EventHandler, class F>
bool listen(Host& host, ICoreWebView2& view,
            HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(EventHandler*, EventRegistrationToken*),
            std::string_view call, F body) {
  EventRegistrationToken token{};
  return succeeded(host, (view.*add)(make_handler<EventHandler>(std::move(body)).get(), &token), call);
}

void set_up_view(Host& host) {
  ICoreWebView2& view = *host.webview.get();
  // As the Linux view: no developer tools, no status bar; the rest stays the runtime's.
  ComRef<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view.get_Settings(settings.put())) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
  }

  Host* h = &host;
  const std::wstring filter = to_wide(app_request_filter(host.options.app_origin));
  const bool listening =
      succeeded(host, view.AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                "AddWebResourceRequestedFilter") &&
      listen(host, view, &ICoreWebView2::add_WebResourceRequested, "add_WebResourceRequested",
             [h](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
               return on_resource_requested(*h, args);
             }) &&
      listen(host, view, &ICoreWebView2::add_WebMessageReceived, "add_WebMessageReceived",
             [h](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return on_message(*h, args); }) &&
      listen(host, view, &ICoreWebView2::add_NavigationStarting, "add_NavigationStarting",
             [h](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
               return on_navigation_starting(*h, args);
             }) &&
      listen(host, view, &ICoreWebView2::add_FrameNavigationStarting, "add_FrameNavigationStarting",
             [h](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
               return on_navigation_starting(*h, args);
             }) &&
      listen(host, view, &ICoreWebView2::add_NewWindowRequested, "add_NewWindowRequested",
             [h](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return on_new_window(*h, args); }) &&
      listen(host, view, &ICoreWebView2::add_NavigationCompleted, "add_NavigationCompleted",
             [h](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
               BOOL success = FALSE;
               if (args != nullptr && SUCCEEDED(args->get_IsSuccess(&success)) && success) h->first_page_loaded = true;
               return S_OK;
             }) &&
      listen(host, view, &ICoreWebView2::add_ProcessFailed, "add_ProcessFailed",
             [h](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) { return on_process_failed(*h, args); });
  if (!listening) return;

  RECT client{};
  if (::GetClientRect(host.window->hwnd, &client)) host.controller->put_Bounds(client);
  host.controller->put_IsVisible(TRUE);
  // WM_SETFOCUS came before there was a view to hand the keys to.
  if (::GetFocus() == host.window->hwnd) host.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  add_document_scripts(host);
}

HRESULT on_controller(Host& host, HRESULT result, ICoreWebView2Controller* controller) {
  if (host.failed) return S_OK;
  if (!succeeded(host, FAILED(result) || controller != nullptr ? result : E_POINTER, "CreateCoreWebView2Controller"))
    return S_OK;
  host.controller = controller;
  ComRef<ICoreWebView2> webview;
  const HRESULT got = controller->get_CoreWebView2(webview.put());
  if (!succeeded(host, SUCCEEDED(got) && !webview ? E_POINTER : got, "get_CoreWebView2")) return S_OK;
  host.webview = webview;
  set_up_view(host);
  return S_OK;
}

HRESULT on_environment(Host& host, HRESULT result, ICoreWebView2Environment* environment) {
  if (host.failed) return S_OK;
  if (!succeeded(host, FAILED(result) || environment != nullptr ? result : E_POINTER, CREATE_ENVIRONMENT))
    return S_OK;
  host.environment = environment;
  auto created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [h = &host](HRESULT r, ICoreWebView2Controller* c) { return on_controller(*h, r, c); });
  succeeded(host, environment->CreateCoreWebView2Controller(host.window->hwnd, created.get()),
            "CreateCoreWebView2Controller");
  return S_OK;
}

// The loader beside the executable, by its full path, and only with its vendor's
// signature: the folder may be Downloads, where a page can save a DLL of that name.
// One handle, shared for reading only, holds the file from the check to the load, so
// nobody can swap it in between; its own imports come from System32 or its folder.
std::expected<CreateEnvironment, std::string> load_loader() {
  const std::optional<std::filesystem::path> exe = executable_path();
  if (!exe) return std::unexpected(std::string("WebView2 error: the executable's folder is unknown"));
  const std::filesystem::path dll = exe->parent_path() / LOADER_DLL;
  const std::string name = to_utf8(dll.native());
  const HANDLE held = open_for_check(dll);
  if (held == INVALID_HANDLE_VALUE)
    return std::unexpected(failure("CreateFileW " + name, HRESULT_FROM_WIN32(::GetLastError())));
  const auto checked = check_signature(held, dll);
  std::optional<std::string> refusal =
      checked ? loader_refusal(*checked, LOADER_SIGNER, LOADER_SIGNER_MICROSOFT_ROOT) : checked.error();
  HMODULE module = nullptr;
  DWORD load_error = 0;
  if (!refusal) {
    module = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    load_error = ::GetLastError();
  }
  ::CloseHandle(held);
  if (refusal) return std::unexpected("WebView2 error: " + name + ": " + *refusal);
  if (module == nullptr) return std::unexpected(failure("LoadLibraryExW " + name, HRESULT_FROM_WIN32(load_error)));
  auto* create = reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(::GetProcAddress(module, CREATE_ENVIRONMENT)));
  if (create == nullptr) {
    const HRESULT code = HRESULT_FROM_WIN32(::GetLastError());
    ::FreeLibrary(module);
    return std::unexpected(failure(std::string("GetProcAddress ") + CREATE_ENVIRONMENT, code));
  }
  // Loaded for the rest of the process: the runtime's objects come from it.
  return create;
}

}  // namespace

std::expected<void, std::string> create_webview(MainWindow& window, WebViewOptions options) {
  // Lives as long as the window, which is until the process ends.
  auto* host = new Host;
  host->window = &window;
  host->options = std::move(options);
  host->next_address = to_wide(host->options.first_address);
  host->script_done = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
      [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; });

  window.resize_webview = [host](const RECT& client_area) {
    if (host->controller) host->controller->put_Bounds(client_area);
  };
  window.focus_webview = [host] {
    if (host->controller) host->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  };
  window.evaluate_script = [host](const std::string& script) {
    if (host->failed || !host->webview) return;
    const std::wstring text = to_wide(script);
    host->webview->ExecuteScript(text.c_str(), host->script_done.get());
  };
  window.navigate = [host](const std::string& url) {
    if (host->failed) return;
    host->next_address = to_wide(url);
    go_to_next_address(*host);
  };

  const auto fail = [host](std::string text) -> std::expected<void, std::string> {
    host->failed = true;
    return std::unexpected(std::move(text));
  };
  // The runtime's objects belong to a single-threaded apartment: this thread's.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return fail(failure("CoInitializeEx", com));
  auto create = load_loader();
  if (!create) return fail(std::move(create.error()));

  ::SetEnvironmentVariableW(BACKGROUND_VARIABLE, host->options.dark ? DARK_BACKGROUND : LIGHT_BACKGROUND);
  auto environment_options =
      ComRef<ICoreWebView2EnvironmentOptions>::adopt(new (std::nothrow) EnvironmentOptions(BROWSER_ARGUMENTS));
  auto created = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [host](HRESULT result, ICoreWebView2Environment* environment) { return on_environment(*host, result, environment); });

  // No browser folder and no user-data folder: the installed runtime and its default place.
  host->creating = true;
  const HRESULT started = (*create)(nullptr, nullptr, environment_options.get(), created.get());
  host->creating = false;
  if (FAILED(started)) return fail(failure(CREATE_ENVIRONMENT, started));
  if (host->failure_while_creating) return std::unexpected(*host->failure_while_creating);
  return {};
}

}  // namespace olvio::platform

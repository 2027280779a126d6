// The webview of the Windows build: WebView2, through the loader DLL beside the
// executable. Creation is asynchronous (environment, then controller, then the
// document-creation scripts, then the first address); a failure on that way, or the
// browser process ending before the first page, goes to on_runtime_failure, or
// back to the caller while create_webview is still running. Creation is tried
// again for a few seconds while an earlier process's browser still holds the
// user-data folder, and made anew in the same window when the browser process ends
// after the first page.
//
// Threads: every WebView2 object lives on the UI thread and is touched there only.
// A Responder may run anywhere: it carries the request's number and the answer as
// plain data, and post_to_ui_thread brings both back to the UI thread, where the
// response is built and the deferral completed.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "platform/recovery.hpp"
#include "platform/ui.hpp"
#include "platform/webview_rules.hpp"
#include "platform/windows/body_stream.hpp"
#include "base/build_settings.hpp"
#include "platform/windows/handle.hpp"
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
constexpr auto DARK_BACKGROUND_TEXT = argb_text_of(DARK_BACKGROUND);
constexpr auto LIGHT_BACKGROUND_TEXT = argb_text_of(LIGHT_BACKGROUND);
static_assert(std::wstring_view(DARK_BACKGROUND_TEXT.data()) == L"FF161412");

// A new process on a user-data folder whose browser processes from an earlier one
// still run (a restart, a quick reopen) fails with these until they have gone
// (ERROR_INVALID_STATE, ERROR_BUSY; WebView2Feedback threads 2495, 2065, 2874, 257).
constexpr HRESULT FOLDER_IN_USE_CODES[] = {HRESULT_FROM_WIN32(ERROR_INVALID_STATE), HRESULT_FROM_WIN32(ERROR_BUSY)};
// Milliseconds before each further attempt: about six seconds in all.
constexpr UINT RETRY_DELAYS[] = {250, 500, 750, 1000, 1500, 2000};
constexpr UINT_PTR RETRY_TIMER = 0x0157;
// How long a restart or an exit waits for the browser process to end after Close().
constexpr DWORD BROWSER_EXIT_WAIT_MS = 5000;

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

std::string failure(std::string_view call, HRESULT code) {
  return webview2_error(call, code, system_text(static_cast<DWORD>(code)));
}

// Environment options of our own: the browser arguments; no language, no minimum
// runtime version, no single sign-on with the Windows account (a shared computer).
// The whole 1.0 vtable, whichever IID the runtime asks by.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptionsV1> {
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
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = single_sign_on_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
    single_sign_on_ = allow;
    return S_OK;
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
  BOOL single_sign_on_ = FALSE;
};

// A request under the app origin that waits for its answer.
struct PendingRequest {
  ComRef<ICoreWebView2WebResourceRequestedEventArgs> args;
  ComRef<ICoreWebView2Deferral> deferral;
};

struct Host {
  MainWindow* window = nullptr;
  WebViewOptions options;
  CreateEnvironment create = nullptr;
  // Each environment made is a generation; events of an earlier one are ignored.
  int generation = 0;
  // Attempts since the last fresh start (the first, a new browser, the view reopened):
  // a retry keeps counting, so a folder that stays busy ends in a failure.
  std::size_t retries = 0;
  ComRef<ICoreWebView2Environment> environment;
  ComRef<ICoreWebView2Controller> controller;
  ComRef<ICoreWebView2> webview;
  ComRef<ICoreWebView2ExecuteScriptCompletedHandler> script_done;
  // The first address, or a later one asked for before the view could go there.
  std::wstring next_address;
  int scripts_pending = 0;  // document-creation scripts not yet confirmed
  // ExecuteScript calls not yet completed. While one runs, the runtime reports the
  // page's own navigations as user-initiated (WebView2Feedback thread 3255).
  int scripts_in_flight = 0;
  bool creating = false;    // create_webview is on the stack: failures go back through it
  std::optional<std::string> failure_while_creating;
  bool failed = false;
  bool first_page_loaded = false;
  bool closed = false;              // closed for a restart or an exit
  LoadingPageGuard loading_page;
  std::wstring current_page;        // the last page loaded, to come back to
  RecoveryLimit recoveries;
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

// Sets the response (when one can be made) and completes the deferral; after this
// the request is forgotten. UI thread.
void answer(Host& host, PendingRequest& request, AppResponse response) {
  const bool empty = response.body.empty();
  ComRef<IStream> body = make_body_stream(std::move(response.body));
  ComRef<ICoreWebView2WebResourceResponse> made;
  if (host.environment && (body || empty)) {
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

void finish_request(Host& host, std::uint64_t id, AppResponse response) {
  auto found = host.pending.find(id);
  if (found == host.pending.end()) return;
  PendingRequest request = std::move(found->second);
  host.pending.erase(found);
  answer(host, request, std::move(response));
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
    post_to_ui_thread([h = ticket->host, i = ticket->id, response = std::move(response)]() mutable {
      finish_request(*h, i, std::move(response));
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

// The runtime's word for a user's gesture, as the gesture rule takes it.
template <class Args>
bool user_gesture(const Host& host, Args& args) {
  BOOL user_initiated = FALSE;
  if (FAILED(args.get_IsUserInitiated(&user_initiated))) return false;
  return is_user_gesture(user_initiated != FALSE, host.scripts_in_flight);
}

// Top-level navigations and those of frames, as in the Linux build: a frame may
// not load an outside address either, and opens it only on a user's gesture.
// The loading page comes back only when the host goes there itself.
HRESULT on_navigation_starting(Host& host, ICoreWebView2NavigationStartingEventArgs* args) {
  if (args == nullptr) return S_OK;
  LPWSTR raw = nullptr;
  const HRESULT got_uri = args->get_Uri(&raw);
  const std::string uri = to_utf8(take_com_string(raw));
  if (FAILED(got_uri) || host.failed) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  if (refuses_return(host.loading_page, uri, host.options.first_address)) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  const NavigationAction action =
      navigation_action(decide(host.options.decide_navigation, uri), user_gesture(host, *args));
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
  if (navigation_action(decide(host.options.decide_new_window, uri), user_gesture(host, *args)).open_outside)
    open_with_default_handler(uri);
  return S_OK;
}

void on_navigation_completed(Host& host, ICoreWebView2NavigationCompletedEventArgs* args) {
  BOOL success = FALSE;
  if (args == nullptr || FAILED(args->get_IsSuccess(&success)) || !success || !host.webview) return;
  host.first_page_loaded = true;
  LPWSTR raw = nullptr;
  if (FAILED(host.webview->get_Source(&raw))) {
    ::CoTaskMemFree(raw);
    return;
  }
  host.current_page = take_com_string(raw);
  note_page_shown(host.loading_page, to_utf8(host.current_page), host.options.app_origin, host.options.first_address);
}

void go_to_next_address(Host& host) {
  if (host.failed || !host.webview || host.scripts_pending > 0 || host.next_address.empty()) return;
  const std::wstring address = std::exchange(host.next_address, std::wstring());
  note_own_load(host.loading_page, to_utf8(address), host.options.first_address);
  succeeded(host, host.webview->Navigate(address.c_str()), "Navigate");
}

void start_environment(Host& host);

// Before the first page only the browser's end is a runtime failure; a renderer's
// end is reloaded, and every other process (GPU, utility, …, and kinds this SDK
// does not name) recovers by itself. After it, the page comes back in place, the
// browser's end with an environment made anew; too many ends in a minute go to the
// loading page instead. ("Process-related events in WebView2".)
HRESULT on_process_failed(Host& host, ICoreWebView2ProcessFailedEventArgs* args) {
  if (args == nullptr || host.failed || host.closed) return S_OK;
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  const bool browser = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  if (!browser && kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) return S_OK;
  const bool in_place = note_recovery(host.recoveries, std::chrono::steady_clock::now());
  if (!host.first_page_loaded) {
    if (browser || !in_place) {
      report_failure(host, browser ? "WebView2 error: ProcessFailed: browser process exited"
                                   : "WebView2 error: ProcessFailed: render process exited");
      return S_OK;
    }
    host.webview->Reload();
    return S_OK;
  }
  const std::wstring back_to = in_place ? host.current_page : to_wide(host.options.first_address);
  if (browser) {
    // The view is closed with its browser: a new environment and controller in the
    // same window, then the same address.
    host.next_address = back_to.empty() ? to_wide(host.options.first_address) : back_to;
    host.retries = 0;
    start_environment(host);
    return S_OK;
  }
  if (in_place) {
    host.loading_page.own_load = to_utf8(host.current_page);
    host.webview->Reload();
  } else {
    host.next_address = back_to;
    go_to_next_address(host);
  }
  return S_OK;
}

// The scripts apply only to documents created after the runtime confirmed them, so
// the first address waits for both confirmations.
void add_document_scripts(Host& host) {
  std::vector<std::string> scripts{top_document_only(ipc_channel_script())};
  if (!host.options.bridge_script.empty()) scripts.push_back(top_document_only(host.options.bridge_script));
  host.scripts_pending = static_cast<int>(scripts.size());
  auto confirmed = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [h = &host, g = host.generation](HRESULT result, LPCWSTR) -> HRESULT {
        if (h->generation != g) return S_OK;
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

// Registers a handler for one of the view's events; the view keeps it as long as it
// lives. A handler of an earlier generation's view does nothing.
template <class EventHandler, class F>
bool listen(Host& host, ICoreWebView2& view,
            HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(EventHandler*, EventRegistrationToken*),
            std::string_view call, F body) {
  EventRegistrationToken token{};
  auto guarded = [h = &host, g = host.generation, body = std::move(body)](auto*... args) -> HRESULT {
    if (h->generation != g) return S_OK;
    return body(args...);
  };
  return succeeded(host, (view.*add)(make_handler<EventHandler>(std::move(guarded)).get(), &token), call);
}

// A window that is an app, not a browser: no developer tools, status bar, zoom,
// pinch, swipe, form autofill or saved passwords (a shared computer), no host
// objects; the browser's keys off where the runtime can say so. What the runtime
// lacks is skipped (true when the browser keys are off through Settings3).
bool set_up_settings(ICoreWebView2& view) {
  ComRef<ICoreWebView2Settings> settings;
  if (FAILED(view.get_Settings(settings.put())) || !settings) return false;
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_AreHostObjectsAllowed(FALSE);
  if (auto autofill = query<ICoreWebView2Settings4>(settings)) {
    autofill->put_IsPasswordAutosaveEnabled(FALSE);
    autofill->put_IsGeneralAutofillEnabled(FALSE);
  }
  if (auto pinch = query<ICoreWebView2Settings5>(settings)) pinch->put_IsPinchZoomEnabled(FALSE);
  if (auto swipe = query<ICoreWebView2Settings6>(settings)) swipe->put_IsSwipeNavigationEnabled(FALSE);
  auto keys = query<ICoreWebView2Settings3>(settings);
  return keys && SUCCEEDED(keys->put_AreBrowserAcceleratorKeysEnabled(FALSE));
}

// Only the editing entries of the runtime's context menu stay; where the runtime
// cannot say which those are, there is no menu at all (the keys still copy and paste).
void limit_context_menu(Host& host, ICoreWebView2& view) {
  auto menus = query<ICoreWebView2_11>(ComRef<ICoreWebView2>(&view));
  EventRegistrationToken token{};
  if (menus) {
    auto handler = make_handler<ICoreWebView2ContextMenuRequestedEventHandler>(
        [h = &host, g = host.generation](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) -> HRESULT {
          ComRef<ICoreWebView2ContextMenuItemCollection> items;
          if (h->generation != g || args == nullptr || FAILED(args->get_MenuItems(items.put())) || !items) return S_OK;
          UINT32 count = 0;
          if (FAILED(items->get_Count(&count))) return S_OK;
          for (UINT32 i = count; i-- > 0;) {
            ComRef<ICoreWebView2ContextMenuItem> item;
            LPWSTR raw = nullptr;
            const bool named = SUCCEEDED(items->GetValueAtIndex(i, item.put())) && item && SUCCEEDED(item->get_Name(&raw));
            const std::string name = to_utf8(take_com_string(raw));
            if (!named || !is_editing_menu_item(name)) items->RemoveValueAtIndex(i);
          }
          return S_OK;
        });
    if (SUCCEEDED(menus->add_ContextMenuRequested(handler.get(), &token))) return;
  }
  ComRef<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view.get_Settings(settings.put())) && settings) settings->put_AreDefaultContextMenusEnabled(FALSE);
}

// The browser's keys, where Settings3 could not turn them off: handled here, so the
// runtime does not act on them.
void handle_browser_keys(Host& host) {
  auto handler = make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
      [h = &host, g = host.generation](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args)
          -> HRESULT {
        COREWEBVIEW2_KEY_EVENT_KIND kind{};
        UINT key = 0;
        if (h->generation != g || args == nullptr || FAILED(args->get_KeyEventKind(&kind)) ||
            FAILED(args->get_VirtualKey(&key)))
          return S_OK;
        if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
          return S_OK;
        const auto down = [](int vk) { return (::GetKeyState(vk) & 0x8000) != 0; };
        if (is_browser_key({key, down(VK_CONTROL), down(VK_MENU), down(VK_SHIFT)})) args->put_Handled(TRUE);
        return S_OK;
      });
  EventRegistrationToken token{};
  host.controller->add_AcceleratorKeyPressed(handler.get(), &token);
}

// Every permission a page asks for is denied: the app reaches the desktop through
// the bridge only. Downloads the bridge's hook did not take are cancelled rather
// than left to the runtime's flyout: the client has no bytes of them to save, and
// fetching the address again would repeat a request the server already answered.
void deny_permissions_and_downloads(Host& host, ICoreWebView2& view) {
  EventRegistrationToken token{};
  auto permissions = make_handler<ICoreWebView2PermissionRequestedEventHandler>(
      [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
        if (args != nullptr) args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
        return S_OK;
      });
  view.add_PermissionRequested(permissions.get(), &token);
  if (auto downloads = query<ICoreWebView2_4>(ComRef<ICoreWebView2>(&view))) {
    auto handler = make_handler<ICoreWebView2DownloadStartingEventHandler>(
        [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
          if (args == nullptr) return S_OK;
          args->put_Cancel(TRUE);
          args->put_Handled(TRUE);
          return S_OK;
        });
    downloads->add_DownloadStarting(handler.get(), &token);
  }
  (void)host;
}

// Every request under the app origin, the workers' included where the runtime can
// raise those (ICoreWebView2_22): the old filter raises the documents' requests
// only, and a worker's request left unanswered would go to 127.0.0.1:443, since
// the browser resolves every *.localhost name to loopback.
HRESULT add_request_filter(Host& host, ICoreWebView2& view) {
  const std::wstring filter = to_wide(app_request_filter(host.options.app_origin));
  if (auto sources = query<ICoreWebView2_22>(ComRef<ICoreWebView2>(&view)))
    return sources->AddWebResourceRequestedFilterWithRequestSourceKinds(
        filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
  return view.AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
}

void set_up_view(Host& host) {
  ICoreWebView2& view = *host.webview.get();
  if (!set_up_settings(view)) handle_browser_keys(host);
  limit_context_menu(host, view);
  deny_permissions_and_downloads(host, view);

  Host* h = &host;
  const bool listening =
      succeeded(host, add_request_filter(host, view), "AddWebResourceRequestedFilter") &&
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
               on_navigation_completed(*h, args);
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

Host* g_retrying = nullptr;  // the one host, while its retry timer runs

void CALLBACK retry_creation(HWND hwnd, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(hwnd, timer);
  if (Host* host = std::exchange(g_retrying, nullptr); host != nullptr && !host->failed && !host->closed)
    start_environment(*host);
}

// A creation step failed: tried again later while an earlier browser may still
// hold the user-data folder, otherwise a runtime failure.
void creation_failed(Host& host, std::string_view call, HRESULT code) {
  const bool folder_in_use = std::ranges::find(FOLDER_IN_USE_CODES, code) != std::end(FOLDER_IN_USE_CODES);
  if (folder_in_use && host.retries < std::size(RETRY_DELAYS) && host.window->hwnd != nullptr) {
    g_retrying = &host;
    if (::SetTimer(host.window->hwnd, RETRY_TIMER, RETRY_DELAYS[host.retries++], retry_creation) != 0) return;
    g_retrying = nullptr;
  }
  report_failure(host, failure(call, code));
}

void restore_background_variable(Host& host);

HRESULT on_controller(Host& host, int generation, HRESULT result, ICoreWebView2Controller* controller) {
  if (host.failed || host.generation != generation) return S_OK;
  if (FAILED(result) || controller == nullptr) {
    creation_failed(host, "CreateCoreWebView2Controller", FAILED(result) ? result : E_POINTER);
    return S_OK;
  }
  host.controller = controller;
  ComRef<ICoreWebView2> webview;
  const HRESULT got = controller->get_CoreWebView2(webview.put());
  if (!succeeded(host, SUCCEEDED(got) && !webview ? E_POINTER : got, "get_CoreWebView2")) return S_OK;
  host.webview = webview;
  host.retries = 0;
  set_up_view(host);
  return S_OK;
}

HRESULT on_environment(Host& host, int generation, HRESULT result, ICoreWebView2Environment* environment) {
  if (host.failed || host.generation != generation) return S_OK;
  restore_background_variable(host);
  if (FAILED(result) || environment == nullptr) {
    creation_failed(host, CREATE_ENVIRONMENT, FAILED(result) ? result : E_POINTER);
    return S_OK;
  }
  host.environment = environment;
  auto created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [h = &host, generation](HRESULT r, ICoreWebView2Controller* c) { return on_controller(*h, generation, r, c); });
  const HRESULT started = environment->CreateCoreWebView2Controller(host.window->hwnd, created.get());
  if (FAILED(started)) creation_failed(host, "CreateCoreWebView2Controller", started);
  return S_OK;
}

// What the variable was before the host set it: the runtime reads it when the
// environment is made, and programs the client starts later must not inherit it.
std::optional<std::wstring> g_background_before;
bool g_background_set = false;

void set_background_variable(Host& host) {
  if (!g_background_set) {
    wchar_t value[64];
    const DWORD n = ::GetEnvironmentVariableW(BACKGROUND_VARIABLE, value, 64);
    g_background_before = n > 0 && n < 64 ? std::optional<std::wstring>(value) : std::nullopt;
  }
  g_background_set = true;
  const auto& background = host.options.dark ? DARK_BACKGROUND_TEXT : LIGHT_BACKGROUND_TEXT;
  ::SetEnvironmentVariableW(BACKGROUND_VARIABLE, background.data());
}

void restore_background_variable(Host&) {
  if (!std::exchange(g_background_set, false)) return;
  ::SetEnvironmentVariableW(BACKGROUND_VARIABLE, g_background_before ? g_background_before->c_str() : nullptr);
}

// A new generation: whatever the last one left is dropped (its requests end with
// its browser), and the environment is asked for again.
void start_environment(Host& host) {
  ++host.generation;
  if (host.controller) host.controller->Close();
  host.controller.reset();
  host.webview.reset();
  host.environment.reset();
  host.pending.clear();
  host.scripts_pending = 0;
  host.scripts_in_flight = 0;  // a closed view completes nothing more
  if (host.next_address.empty()) host.next_address = to_wide(host.options.first_address);

  set_background_variable(host);
  auto environment_options =
      ComRef<ICoreWebView2EnvironmentOptions>::adopt(new (std::nothrow) EnvironmentOptions(BROWSER_ARGUMENTS));
  auto created = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [h = &host, g = host.generation](HRESULT result, ICoreWebView2Environment* environment) {
        return on_environment(*h, g, result, environment);
      });
  // No browser folder and no user-data folder: the installed runtime and its default place.
  const HRESULT started = host.create(nullptr, nullptr, environment_options.get(), created.get());
  if (FAILED(started)) {
    restore_background_variable(host);
    creation_failed(host, CREATE_ENVIRONMENT, started);
  }
}

// Before a restart or an exit: the browser process is let go of and given a few
// seconds to end, so that the next process finds the user-data folder free.
void close_view(Host& host) {
  if (host.closed) return;
  host.closed = true;
  DWORD pid = 0;
  if (host.webview) {
    UINT32 id = 0;
    if (SUCCEEDED(host.webview->get_BrowserProcessId(&id))) pid = id;
  }
  const UniqueWinHandle browser(pid != 0 && pid != ::GetCurrentProcessId() ? ::OpenProcess(SYNCHRONIZE, FALSE, pid)
                                                                            : nullptr);
  if (host.controller) host.controller->Close();
  host.controller.reset();
  host.webview.reset();
  host.pending.clear();
  if (browser) ::WaitForSingleObject(browser.get(), BROWSER_EXIT_WAIT_MS);
}

// After a restart that could not start the new process: the view again, where it was.
void reopen_view(Host& host) {
  if (!host.closed || host.failed) return;
  host.closed = false;
  host.next_address = host.current_page;
  host.retries = 0;
  start_environment(host);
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
  UniqueFileHandle held = open_for_check(dll);
  if (!held) return std::unexpected(failure("CreateFileW " + name, HRESULT_FROM_WIN32(::GetLastError())));
  const auto checked = check_signature(held.get(), dll);
  std::optional<std::string> refusal =
      checked ? loader_refusal(*checked, LOADER_SIGNER, LOADER_SIGNER_MICROSOFT_ROOT) : checked.error();
  HMODULE module = nullptr;
  DWORD load_error = 0;
  if (!refusal) {
    module = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    load_error = ::GetLastError();
  }
  held.reset();  // mapped by now, if loaded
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
  host->script_done = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>([host](HRESULT, LPCWSTR) -> HRESULT {
    if (host->scripts_in_flight > 0) --host->scripts_in_flight;
    return S_OK;
  });

  window.resize_webview = [host](const RECT& client_area) {
    if (host->controller) host->controller->put_Bounds(client_area);
  };
  window.focus_webview = [host] {
    if (host->controller) host->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  };
  window.evaluate_script = [host](const std::string& script) {
    if (host->failed || !host->webview) return;
    const std::wstring text = to_wide(script);
    if (SUCCEEDED(host->webview->ExecuteScript(text.c_str(), host->script_done.get()))) ++host->scripts_in_flight;
  };
  window.navigate = [host](const std::string& url) {
    if (host->failed) return;
    host->next_address = to_wide(url);
    go_to_next_address(*host);
  };
  window.window_moved = [host] {
    if (host->controller) host->controller->NotifyParentWindowPositionChanged();
  };
  window.close_webview = [host] { close_view(*host); };
  window.reopen_webview = [host] { reopen_view(*host); };

  const auto fail = [host](std::string text) -> std::expected<void, std::string> {
    host->failed = true;
    return std::unexpected(std::move(text));
  };
  // The runtime's objects belong to a single-threaded apartment: this thread's.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return fail(failure("CoInitializeEx", com));
  auto create = load_loader();
  if (!create) return fail(std::move(create.error()));
  host->create = *create;

  host->creating = true;
  start_environment(*host);
  host->creating = false;
  if (host->failure_while_creating) return std::unexpected(*host->failure_while_creating);
  return {};
}

}  // namespace olvio::platform

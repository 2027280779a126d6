// A test's WebView2Loader.dll: the documented loader exports and the interfaces a
// host calls, with no browser behind them. Every call is reported to the test over
// a TCP connection (OLVIO_STANDIN_PORT on 127.0.0.1), and the test raises events
// through the same connection; both are JSON lines (see loader.cpp).
#pragma once

#include <windows.h>

#include <WebView2.h>

// The interfaces newer than the SDK in the tree, as the host declares them from
// Microsoft's webview2.idl.
#include "platform/windows/webview2_newer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ICoreWebView2EnvironmentOptions as a current runtime calls it (the 1.0 IDL): the
// header's six methods, then the single-sign-on property. Declared here apart from
// the host's, so that the test reads the slots where the reference has them.
struct CurrentEnvironmentOptions : public ICoreWebView2EnvironmentOptions {
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

namespace standin {

using Json = nlohmann::json;

// Text conversion at the API's edge: the interfaces speak UTF-16, the test UTF-8.
std::string utf8(const wchar_t* text);  // null gives ""
nlohmann::json optional_text(const wchar_t* text);  // null gives null
std::wstring wide(std::string_view text);
// A copy the caller frees with CoTaskMemFree, as the real runtime hands out texts.
LPWSTR co_string(std::string_view text);
std::string base64(std::string_view bytes);

// The UI thread is the one that created the environment, as for the real runtime.
void set_ui_thread();
bool on_ui_thread();
// Runs task on the UI thread at its message loop's next turn.
void post_to_ui(std::function<void()> task);

// The control connection. Without OLVIO_STANDIN_PORT both do nothing.
void connect_to_test();
void start_reading(std::function<void(Json command)> on_command);
void send(const Json& message);
// One line per call of the host: {"call", "args", "ui"}; extra members are merged in.
void record(std::string_view call, Json args = Json::object(), Json extra = Json::object());
HRESULT not_implemented(std::string_view call);

// IUnknown for one interface: QueryInterface answers IUnknown and that interface,
// and refuses (and reports) every other one. Objects are never freed: a host that
// releases one reference too many is reported instead of crashing the test.
template <class Interface, const IID& iid>
class Object : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(wanted, IID_IUnknown) || IsEqualIID(wanted, iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    refused(wanted);
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const long left = --refs_;
    if (left < floor_) record(std::string(kind_) + ".Release", {{"error", "released more often than referenced"}});
    return left < 0 ? 0 : static_cast<ULONG>(left);
  }

 protected:
  explicit Object(const char* kind) : kind_(kind) {}
  // The stand-in holds its first reference for good, as the runtime holds its own
  // objects: a host that lets go of one it never took is reported at once.
  void keep_for_life() { floor_ = 1; }
  const char* kind_;

 private:
  void refused(REFIID wanted) {
    wchar_t text[64] = {};
    StringFromGUID2(wanted, text, 64);
    record(std::string(kind_) + ".QueryInterface", {{"iid", utf8(text)}}, {{"refused", true}});
  }
  std::atomic<long> refs_{1};
  long floor_ = 0;
};

// Handlers of one event, in the order they were added.
class Handlers {
 public:
  HRESULT add(IUnknown* handler, EventRegistrationToken* token);
  HRESULT remove(EventRegistrationToken token);
  // Each handler, with a reference of its own while it runs.
  template <class Handler, class Call>
  int each(Call&& call) {
    auto copy = list_;
    for (auto& [token, handler] : copy) handler->AddRef();
    for (auto& [token, handler] : copy) call(static_cast<Handler*>(handler));
    for (auto& [token, handler] : copy) handler->Release();
    return static_cast<int>(copy.size());
  }
  std::size_t size() const { return list_.size(); }

 private:
  std::vector<std::pair<std::int64_t, IUnknown*>> list_;
};

// The documented WEBVIEW2_* variables as the process has them now (loader.cpp).
Json runtime_variables();

// What the test asks for, carried out on the UI thread; see loader.cpp.
void run_command(const Json& command);

// The one environment and its webview (webview.cpp).
ICoreWebView2Environment* environment();
std::string_view browser_version();
// The test makes a step fail by naming it in OLVIO_STANDIN_FAIL: "environment"
// (the export returns the error at once), "environment-in-use" (the export returns
// the folder-in-use error at once, every time), "environment-handler" (its
// completion handler gets it) or "controller".
bool creation_fails(std::string_view step);
// Navigate by the host: NavigationStarting (not user-initiated), then, unless
// cancelled, the new source and the top document's resource request where a
// filter covers it, each reported to the test with an id of the stand-in's own.
void host_navigated(const std::string& uri);

// The browser process (browser.cpp), with OLVIO_STANDIN_LINGER_MS only.
void set_module(HINSTANCE module);
std::optional<int> linger_ms();
bool folder_held_by_another_browser();  // a browser of an earlier host still holds the folder
DWORD start_browser();                  // its pid, 0 if it could not start
DWORD browser_pid();                    // 0 when none runs
void browser_closed();                  // the host closed its controller: it ends after lingering
void browser_crashed();                 // ends it at once

// The test's events (webview.cpp); report(message) carries the outcome back.
using Report = std::function<void(Json)>;
void raise_web_message(const Json& command, Report report);
void raise_navigation_starting(const Json& command, Report report);
void raise_new_window(const Json& command, Report report);
void raise_resource_request(const Json& command, Report report);
void raise_process_failed(const Json& command, Report report);
void complete_navigation(const Json& command, Report report);
void raise_accelerator_key(const Json& command, Report report);
void raise_download_starting(const Json& command, Report report);
void raise_context_menu(const Json& command, Report report);
void raise_permission(const Json& command, Report report);

// How much of the newer API the runtime offers: OLVIO_STANDIN_WEBVIEW_LEVEL (N of
// ICoreWebView2_N, 1 for the first interface alone; default 22) and
// OLVIO_STANDIN_SETTINGS_LEVEL (of ICoreWebView2SettingsN; default 6).
int offered_level(const char* variable, int fallback);

// Which runtime the stand-in plays towards the host's own objects: OLVIO_STANDIN_API
// "1.0" (default), a current runtime, which asks the host's options object and
// handlers for their 1.0 IIDs and reads the options through the 1.0 vtable; or
// "0.9", one of the SDK in the tree, which takes them as the header declares them.
bool current_runtime();
// The host's object as the runtime asks for it: a new reference the caller
// releases, or null (reported as "host.QueryInterface" with "refused") when the
// host does not answer the 1.0 IID of `interface_name`. Interfaces whose IID did
// not change, and every one towards a 0.9 runtime, are taken as they are.
IUnknown* ask_host(IUnknown* object, std::string_view interface_name);
template <class Interface>
Interface* ask_host_for(Interface* object, std::string_view interface_name) {
  return static_cast<Interface*>(ask_host(object, interface_name));
}
// The 1.0 IID of a host-implemented interface, or null where it did not change.
const IID* current_host_iid(std::string_view interface_name);

}  // namespace standin

// The loader's exports, the test's commands, and the record of what the host hands
// to the desktop's default handler.
//
// The protocol, one JSON object per line each way:
//   stand-in -> test  {"hello", "pid", "shell_hooks"} once, at the first export call;
//                     {"call", "args", "ui", ...} for every call of the host ("ui":
//                     it ran on the thread that created the environment);
//                     {"reply": ID, "event", ...} when an event ID has ended: the
//                     test's own, or one the stand-in raised itself after the host's
//                     Navigate ("auto": true, ids from 1000000).
//   test -> stand-in  {"id": ID, "cmd": NAME, ...}, carried out on the UI thread:
//     WebMessageReceived  {source, text} (or {source, json}: a non-string message)
//                         -> {handlers}
//     NavigationStarting  {uri, user_initiated, redirected} -> {cancel, handlers}
//     NewWindowRequested  {uri, user_initiated} -> {handled, new_window_set, handlers}
//     WebResourceRequested {uri, context} -> once the host has answered (the
//                         deferral's first Complete, or the handlers' return without
//                         one): {status, reason, headers, headers_text, body_base64,
//                         body_length, stream_position, deferred, complete_ui,
//                         complete_count, handlers}, sent once the UI task that
//                         completed it is over; {filtered: false} when no filter of the host
//                         covers the address, and nothing is raised
//     ProcessFailed       {kind: browser-exited|render-exited|render-unresponsive|
//                         frame-render-exited|utility-exited|sandbox-helper-exited|
//                         gpu-exited|ppapi-plugin-exited|ppapi-broker-exited|
//                         unknown-exited, or a number} -> {handlers, kind} (never, if
//                         the host ends in its handler); browser-exited closes the
//                         view, as the runtime does
// With OLVIO_STANDIN_LINGER_MS the browser is a process of its own (browser.cpp).
//     NavigationCompleted {uri, success} -> {handlers, source}: the source moves to
//                         uri, ContentLoading (on success) and NavigationCompleted
//     windows             -> {windows: the process's top-level windows, with the
//                         class, text and id of their children}
//     ping                -> {}
//     AcceleratorKeyPressed {vk, ctrl, alt, shift} -> {handled, browser_keys_enabled,
//                         handlers}: the key as the controller raises it, the
//                         modifiers in the thread's keyboard state
//     DownloadStarting    {uri} -> {cancel, handled, flyout, handlers} (ICoreWebView2_4)
//     ContextMenuRequested {items: [names]} -> {shown: the names left, or [] when the
//                         default menus are off} (ICoreWebView2_11)
//     PermissionRequested {kind, uri} -> {state: default|allow|deny}
//     WebResourceRequested also takes {source: document|shared-worker|service-worker}:
//                         a filter of the old call raises documents' requests only;
//                         an unraised *.localhost request reports goes_to 127.0.0.1:443
//     relaunch            -> {pid}: starts the host's executable again, then ends
//                         the host at once (TerminateProcess), closing nothing
// The host's own objects (options, completion and event handlers) are asked for by
// their 1.0 IIDs, as a current runtime does (OLVIO_STANDIN_API, standin.hpp): a
// refusal is {"call": "host.QueryInterface", "args": {interface, iid}, "refused"};
// the options the export read are {additional_browser_arguments, language,
// target_compatible_browser_version, allow_single_sign_on, asked_as: "1.0"|"0.9"},
// or {refused: true} when the host's object does not answer (they are then ignored);
// a handler the host's object refuses fails its call with E_NOINTERFACE.
// The host's ShellExecuteW and ShellExecuteExW are replaced by recorders
// ("shell32.ShellExecuteW"), which open nothing and report success.
#include "standin.hpp"

#include <shellapi.h>

#include <cstring>
#include <mutex>

namespace standin {

namespace {

HINSTANCE WINAPI recorded_shell_execute(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                                        INT show) {
  connect_to_test();
  record("shell32.ShellExecuteW", {{"verb", optional_text(verb)}, {"file", optional_text(file)},
                                   {"parameters", optional_text(parameters)}, {"directory", optional_text(directory)},
                                   {"show", show}});
  return reinterpret_cast<HINSTANCE>(42);  // above 32: success
}

BOOL WINAPI recorded_shell_execute_ex(SHELLEXECUTEINFOW* info) {
  connect_to_test();
  if (!info) return FALSE;
  record("shell32.ShellExecuteExW", {{"verb", optional_text(info->lpVerb)}, {"file", optional_text(info->lpFile)},
                                     {"parameters", optional_text(info->lpParameters)},
                                     {"directory", optional_text(info->lpDirectory)}, {"show", info->nShow},
                                     {"mask", info->fMask}});
  info->hInstApp = reinterpret_cast<HINSTANCE>(42);
  info->hProcess = nullptr;
  return TRUE;
}

std::vector<std::string> shell_hooks;

// Points the executable's import slots for function of dll at replacement.
void replace_import(const char* dll, const char* function, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const auto& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD old = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) continue;
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      shell_hooks.push_back(function);
    }
  }
}

void say_hello() {
  static std::once_flag once;
  std::call_once(once, [] {
    connect_to_test();
    send({{"hello", "WebView2Loader stand-in"}, {"pid", GetCurrentProcessId()}, {"shell_hooks", shell_hooks}});
  });
}

Json window_entry(HWND hwnd) {
  wchar_t text[2048] = {}, window_class[256] = {};
  GetWindowTextW(hwnd, text, 2048);
  GetClassNameW(hwnd, window_class, 256);
  RECT rect{};
  GetWindowRect(hwnd, &rect);
  return {{"hwnd", reinterpret_cast<std::uintptr_t>(hwnd)}, {"class", utf8(window_class)}, {"text", utf8(text)},
          {"visible", IsWindowVisible(hwnd) != FALSE}, {"id", GetDlgCtrlID(hwnd)},
          {"rect", {rect.left, rect.top, rect.right, rect.bottom}}};
}

Json process_windows() {
  Json list = Json::array();
  EnumWindows(
      [](HWND hwnd, LPARAM out) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid != GetCurrentProcessId()) return TRUE;
        Json entry = window_entry(hwnd);
        entry["children"] = Json::array();
        EnumChildWindows(
            hwnd,
            [](HWND child, LPARAM children) -> BOOL {
              reinterpret_cast<Json*>(children)->push_back(window_entry(child));
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&entry["children"]));
        reinterpret_cast<Json*>(out)->push_back(std::move(entry));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&list));
  return list;
}

Json read_options(ICoreWebView2EnvironmentOptions* given) {
  if (!given) return nullptr;
  CurrentEnvironmentOptions* current = nullptr;
  ICoreWebView2EnvironmentOptions* options = given;
  if (current_runtime()) {
    current = static_cast<CurrentEnvironmentOptions*>(ask_host(given, "ICoreWebView2EnvironmentOptions"));
    if (!current) return {{"refused", true}};
    options = current;
  }
  auto text = [](auto&& get) -> Json {
    LPWSTR value = nullptr;
    const HRESULT hr = get(&value);
    if (FAILED(hr)) return {{"hresult", static_cast<unsigned long>(hr)}};
    Json out = value ? Json(utf8(value)) : Json(nullptr);
    CoTaskMemFree(value);
    return out;
  };
  Json out = {{"additional_browser_arguments", text([&](LPWSTR* v) { return options->get_AdditionalBrowserArguments(v); })},
              {"language", text([&](LPWSTR* v) { return options->get_Language(v); })},
              {"target_compatible_browser_version",
               text([&](LPWSTR* v) { return options->get_TargetCompatibleBrowserVersion(v); })},
              {"asked_as", current ? Json("1.0") : Json("0.9")}};
  if (current) {
    // The slots past the header's: a host whose object stops at six would jump off its vtable here.
    BOOL allow = 2;
    const HRESULT hr = current->get_AllowSingleSignOnUsingOSPrimaryAccount(&allow);
    out["allow_single_sign_on"] = FAILED(hr) ? Json({{"hresult", static_cast<unsigned long>(hr)}})
                                             : Json(allow == 2 ? Json("unset") : Json(allow != FALSE));
    current->Release();
  }
  return out;
}

HRESULT create_environment(PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler, const char* call) {
  say_hello();
  set_ui_thread();
  start_reading([](Json command) { post_to_ui([command = std::move(command)] { run_command(command); }); });
  record(call, {{"browser_executable_folder", optional_text(browser_folder)},
                {"user_data_folder", optional_text(user_data_folder)},
                {"options", read_options(options)},
                {"variables", runtime_variables()}});
  if (!handler) return E_POINTER;
  if (creation_fails("environment")) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // The user-data folder held by another browser, reported by the call itself.
  if (creation_fails("environment-in-use")) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  handler = ask_host_for(handler, "ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler");
  if (!handler) return E_NOINTERFACE;
  post_to_ui([handler] {
    if (creation_fails("environment-handler")) {
      handler->Invoke(E_FAIL, nullptr);
    } else if (linger_ms() && folder_held_by_another_browser()) {
      constexpr HRESULT IN_USE = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
      record("loader.environment-completed", {{"hresult", static_cast<unsigned long>(IN_USE)}});
      handler->Invoke(IN_USE, nullptr);
    } else {
      if (linger_ms()) start_browser();
      record("loader.environment-completed", {{"hresult", 0}});
      handler->Invoke(S_OK, environment());
    }
    handler->Release();
  });
  return S_OK;
}

// A host that ends at once without closing anything, its own executable started
// again just before: a crash and a quick reopen, or a restart that does not wait.
void relaunch_host(const Report& report) {
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(exe) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    report({{"error", "CreateProcessW failed"}});
    return;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  report({{"pid", started.dwProcessId}});
  Sleep(200);  // the report on its way
  TerminateProcess(GetCurrentProcess(), 9);
}

Report reply_to(const Json& command) {
  return [id = command.value("id", 0), event = command.value("cmd", "")](Json out) {
    out["reply"] = id;
    out["event"] = event;
    send(out);
  };
}

int compare_versions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& v) {
    long n = std::strtol(std::string(v.substr(0, v.find('.'))).c_str(), nullptr, 10);
    v.remove_prefix(v.find('.') == std::string_view::npos ? v.size() : v.find('.') + 1);
    return n;
  };
  for (int part = 0; part < 4; ++part) {
    const long x = next(a), y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

bool current_runtime() {
  const char* api = std::getenv("OLVIO_STANDIN_API");
  return !(api && std::string_view(api) == "0.9");
}

IUnknown* ask_host(IUnknown* object, std::string_view interface_name) {
  if (!object) return nullptr;
  const IID* iid = current_runtime() ? current_host_iid(interface_name) : nullptr;
  if (!iid) {
    object->AddRef();
    return object;
  }
  void* answered = nullptr;
  if (SUCCEEDED(object->QueryInterface(*iid, &answered)) && answered) return static_cast<IUnknown*>(answered);
  wchar_t text[64] = {};
  StringFromGUID2(*iid, text, 64);
  record("host.QueryInterface", {{"interface", std::string(interface_name)}, {"iid", utf8(text)}}, {{"refused", true}});
  return nullptr;
}

// The documented variables a host may set for the runtime instead of options.
Json runtime_variables() {
  Json out = Json::object();
  for (const wchar_t* name : {L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                              L"WEBVIEW2_USER_DATA_FOLDER", L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                              L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE"}) {
    wchar_t value[1024];
    const DWORD n = GetEnvironmentVariableW(name, value, 1024);
    if (n > 0 && n < 1024) out[utf8(name)] = utf8(value);
  }
  return out;
}

void run_command(const Json& command) {
  try {
    const std::string name = command.value("cmd", "");
    const Report report = reply_to(command);
    if (name == "WebMessageReceived") raise_web_message(command, report);
    else if (name == "NavigationStarting") raise_navigation_starting(command, report);
    else if (name == "NewWindowRequested") raise_new_window(command, report);
    else if (name == "WebResourceRequested") raise_resource_request(command, report);
    else if (name == "ProcessFailed") raise_process_failed(command, report);
    else if (name == "NavigationCompleted") complete_navigation(command, report);
    else if (name == "windows") report({{"windows", process_windows()}});
    else if (name == "ping") report(Json::object());
    else if (name == "relaunch") relaunch_host(report);
    else if (name == "AcceleratorKeyPressed") raise_accelerator_key(command, report);
    else if (name == "DownloadStarting") raise_download_starting(command, report);
    else if (name == "ContextMenuRequested") raise_context_menu(command, report);
    else if (name == "PermissionRequested") raise_permission(command, report);
    else report({{"error", "unknown command"}});
  } catch (const std::exception& e) {
    send({{"reply", command.value("id", 0)}, {"error", e.what()}});
  }
}

}  // namespace standin

using namespace standin;

// Before the host runs any code of its own that could open something.
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    set_module(module);
    replace_import("shell32.dll", "ShellExecuteW", reinterpret_cast<void*>(&recorded_shell_execute));
    replace_import("shell32.dll", "ShellExecuteExW", reinterpret_cast<void*>(&recorded_shell_execute_ex));
  }
  return TRUE;
}

STDAPI CreateCoreWebView2EnvironmentWithOptions(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                ICoreWebView2EnvironmentOptions* options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return create_environment(browser_folder, user_data_folder, options, handler,
                            "loader.CreateCoreWebView2EnvironmentWithOptions");
}

STDAPI CreateCoreWebView2Environment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return create_environment(nullptr, nullptr, nullptr, handler, "loader.CreateCoreWebView2Environment");
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
  say_hello();
  record("loader.GetAvailableCoreWebView2BrowserVersionString", {{"browser_executable_folder", optional_text(browser_folder)}});
  if (!version) return E_POINTER;
  if (creation_fails("environment")) {
    *version = nullptr;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  *version = co_string(browser_version());
  return S_OK;
}

STDAPI CompareBrowserVersions(PCWSTR first, PCWSTR second, int* result) {
  say_hello();
  record("loader.CompareBrowserVersions", {{"first", optional_text(first)}, {"second", optional_text(second)}});
  if (!result) return E_POINTER;
  *result = compare_versions(utf8(first), utf8(second));
  return S_OK;
}

#include "platform/ui.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/recovery.hpp"
#include "platform/webview_rules.hpp"

namespace olvio::platform {
namespace {

// The bridge's message handler lives in a script world of its own, injected into
// the top frame only: page scripts of any frame see no message handler at all, and
// reach it only through window.ipc, which dispatches on the top document. A
// cross-origin frame cannot dispatch there.
constexpr const char* BRIDGE_WORLD = "olvio-ponte";
constexpr const char* IPC_EVENT = "olvio-ipc";

// Takes dispatchEvent, CustomEvent and document at document start, so a page script that replaces
// those globals later does not change what postMessage uses. String(s) matters because the
// listener in the bridge's world drops a detail that is not a string. The event name must match
// the one in WORLD_IPC_SCRIPT.
constexpr const char* PAGE_IPC_SCRIPT = R"JS((() => {
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const doc = document;
  const postMessage = (s) => { dispatch.call(doc, new Custom('olvio-ipc', { detail: String(s) })); };
  Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage }) });
})();)JS";

// The view's URI already names the target of a navigation in progress while the
// old document's scripts still run, so the sending document's address goes along
// with the text, read here in the bridge's world, where page scripts cannot reach
// the objects used: [address, text].
constexpr const char* WORLD_IPC_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers.ipc;
  const doc = document;
  doc.addEventListener('olvio-ipc', (e) => {
    if (typeof e.detail === 'string') handler.postMessage([doc.URL, e.detail]);
  }, true);
})();)JS";

}  // namespace

struct MainWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* webview = nullptr;
  WebViewOptions options;
  bool first_page_loaded = false;
  LoadingPageGuard loading_page;
  int scripts_in_flight = 0;       // evaluate_script calls not yet completed
  RecoveryLimit recoveries;
  bool active = true;
  bool iconified = false;
  bool focused = true;
  LoopHandler* handler = nullptr;  // set while the loop runs
  std::shared_ptr<EventQueue> queue;
  int exit_status = 0;
};

namespace {

// Lets drain_queue, which is handed just a queue, find the window. It is set while run_event_loop
// is inside gtk_main, and ask_yes_no takes it away for as long as its dialog runs.
MainWindow* g_running = nullptr;  // UI thread only

// gtk_main_quit does not stop the current callback; gtk_main returns after it, and run_event_loop
// then hands back the status stored here.
void quit_with(MainWindow& w, int status) {
  w.exit_status = status;
  if (w.queue) w.queue->close();
  gtk_main_quit();
}

// Without a handler (before the loop, or in a dialog's own loop) the events stay
// queued, as the rule in platform/ui.hpp says; run_event_loop drains them first.
gboolean drain_queue(gpointer data) {
  auto* queue = static_cast<std::shared_ptr<EventQueue>*>(data);
  if (!g_running || !g_running->handler) return G_SOURCE_REMOVE;
  std::deque<AppEvent> events = (*queue)->take();
  for (const AppEvent& event : events) {
    if (g_running->handler->on_app_event(event) == LoopControl::Exit) {
      quit_with(*g_running, 0);
      break;
    }
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this when the idle source goes, so the queue lives at least until its drain_queue has
// run.
void free_queue_ref(gpointer data) { delete static_cast<std::shared_ptr<EventQueue>*>(data); }

// GTK reports activation and minimising separately, and this joins them into one focus state.
// Minimising an active window reports false once; if it then becomes inactive as well, the state
// is still false and nothing more is sent.
void report_focus(MainWindow& w) {
  const bool focused = w.active && !w.iconified;
  // Done before the early return, so the hint is cleared even when there is no change to report.
  if (focused) gtk_window_set_urgency_hint(w.window, FALSE);
  if (focused == w.focused) return;
  w.focused = focused;
  if (w.handler) w.handler->on_window_event(FocusChanged{focused});
}

void on_active_changed(GObject*, GParamSpec*, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  w.active = gtk_window_is_active(w.window);
  report_focus(w);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  w.iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  report_focus(w);
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  if (w.handler && w.handler->on_window_event(CloseRequested{}) == LoopControl::Exit) quit_with(w, 0);
  // TRUE keeps GTK from destroying the window itself, so a close request the handler turns down
  // leaves it open. With no handler set, the request is ignored.
  return TRUE;
}

// Gives an empty string instead of null, so callers can make a string_view from it. The text
// belongs to the request, so it is good just while the action is.
const char* action_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// WebKit's word for a user's gesture, as the gesture rule takes it: the client's own
// scripts run as gestures too.
bool user_gesture(const MainWindow& w, WebKitNavigationAction* action) {
  return is_user_gesture(webkit_navigation_action_is_user_gesture(action), w.scripts_in_flight);
}

// NB: WebKitGTK reports a frame's navigation exactly like the window's, so an
// outside address goes to the default handler only when the user started the
// navigation; an iframe loading elsewhere is cancelled without opening anything.
void apply_verdict(const MainWindow& w, WebKitPolicyDecision* decision, NavigationVerdict verdict,
                   WebKitNavigationAction* action) {
  const NavigationAction what = navigation_action(verdict, user_gesture(w, action));
  if (!what.cancel) {
    webkit_policy_decision_use(decision);
    return;
  }
  if (what.open_outside) open_with_default_handler(action_uri(action));
  webkit_policy_decision_ignore(decision);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto& w = *static_cast<MainWindow*>(data);
  const auto& options = w.options;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = action_uri(action);
  // The loading page comes back only when the client goes there itself.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      refuses_return(w.loading_page, uri, options.first_address)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  apply_verdict(w, decision,
                type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? decide(options.decide_new_window, uri)
                                                                      : decide(options.decide_navigation, uri),
                action);
  return TRUE;
}

// window.open after a user gesture arrives here rather than as a policy decision;
// the gesture is asked all the same, as for every other way outside. No window opens.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const auto& w = *static_cast<MainWindow*>(data);
  const char* uri = action_uri(action);
  if (navigation_action(decide(w.options.decide_new_window, uri), user_gesture(w, action)).open_outside)
    open_with_default_handler(uri);
  return nullptr;
}

// The text of a JavaScript string, or nothing for any other value.
std::optional<std::string> string_of(JSCValue* value) {
  if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
  char* text = jsc_value_to_string(value);
  std::string copy(text ? text : "");
  g_free(text);
  return copy;
}

// [sender's address, text], as WORLD_IPC_SCRIPT posts it.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  const char* current = webkit_web_view_get_uri(w.webview);
  JSCValue* posted = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_array(posted)) return;
  JSCValue* sender_value = jsc_value_object_get_property_at_index(posted, 0);
  JSCValue* text_value = jsc_value_object_get_property_at_index(posted, 1);
  const std::optional<std::string> sender = string_of(sender_value);
  std::optional<std::string> text = string_of(text_value);
  g_object_unref(sender_value);
  g_object_unref(text_value);
  if (!sender || !text || !accepts_message(*sender, current ? current : "", w.options.app_origin)) return;
  if (w.options.on_message) w.options.on_message(std::move(*text));
}

gboolean release_request(gpointer data) {
  g_object_unref(static_cast<WebKitURISchemeRequest*>(data));
  return G_SOURCE_REMOVE;
}

// Carries an answer to the UI thread. The responder allocates it, and finish_request takes
// ownership and deletes it.
struct Finish {
  WebKitURISchemeRequest* request;
  AppResponse response;
};

gboolean finish_request(gpointer data) {
  std::unique_ptr<Finish> finish(static_cast<Finish*>(data));
  AppResponse& r = finish->response;
  // The GBytes takes the body over rather than copying it: a body can be 64 MiB.
  const auto size = r.body.size();
  // The size was read first because the move may leave the body empty. The string itself goes to
  // the heap since the GBytes points into it until its free function runs.
  auto* owned = new std::string(std::move(r.body));
  auto* bytes = g_bytes_new_with_free_func(owned->data(), size, [](gpointer s) { delete static_cast<std::string*>(s); },
                                           owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, and the response likewise to the stream, so
  // the local ones are dropped.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // WebKit takes the content type through a setter of its own. Header names ignore case, so
    // content-type matches too.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  // NB: by now ours is the only reference to the request, and WebKit releases it
  // itself once it has read the body (measured: unreffing it here is a use after free).
  webkit_uri_scheme_request_finish_with_response(finish->request, response);
  g_object_unref(response);
  return G_SOURCE_REMOVE;
}

// Holds the request until it is answered. WebKit objects are touched on the UI
// thread only, so both the answer and a dropped responder go back through the loop.
struct PendingRequest {
  WebKitURISchemeRequest* request;
  bool answered = false;
  ~PendingRequest() {
    if (!answered) g_main_context_invoke(nullptr, release_request, request);
  }
};

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto pending = std::make_shared<PendingRequest>(PendingRequest{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))});
  Responder respond = [pending](AppResponse response) {
    // Copies of the responder share one PendingRequest, so the first answer counts and later ones
    // are dropped.
    if (std::exchange(pending->answered, true)) return;
    g_main_context_invoke(nullptr, finish_request, new Finish{pending->request, std::move(response)});
  };
  if (w.options.on_app_request) w.options.on_app_request(uri ? uri : "", std::move(respond));
}

// The context menu offers editing only: no back, reload, stop, save or inspect.
// Nothing left (a right click on the page's background): no menu at all.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  constexpr WebKitContextMenuAction KEPT[] = {
      WEBKIT_CONTEXT_MENU_ACTION_CUT,        WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,      WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
      WEBKIT_CONTEXT_MENU_ACTION_DELETE,     WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL};
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(at->data);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    if (std::find(std::begin(KEPT), std::end(KEPT), action) == std::end(KEPT)) webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  w.first_page_loaded = true;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string_view shown = uri ? uri : "";
  note_page_shown(w.loading_page, shown, w.options.app_origin, w.options.first_address);
}

void load_own(MainWindow& w, const std::string& uri) {
  note_own_load(w.loading_page, uri, w.options.first_address);
  webkit_web_view_load_uri(w.webview, uri.c_str());
}

// Before the first page the runtime is not usable and the user is told; after it
// the page is loaded again, and too many ends in a minute go to the loading page,
// which searches for the server again.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  if (w.first_page_loaded) {
    if (note_recovery(w.recoveries, std::chrono::steady_clock::now())) {
      const char* shown = webkit_web_view_get_uri(w.webview);
      w.loading_page.own_load = shown ? shown : "";
      webkit_web_view_reload(w.webview);
    } else {
      load_own(w, w.options.first_address);
    }
    return;
  }
  if (!w.options.on_runtime_failure) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "o processo web do WebKitGTK terminou com erro"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "o processo web do WebKitGTK excedeu a memória"
                                                                         : "o processo web do WebKitGTK foi encerrado";
  w.options.on_runtime_failure(why);
}

// WebKit aborts the whole process when it cannot spawn its helpers, so look first.
std::expected<void, std::string> check_helpers() {
  for (const char* name : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    const std::string path = std::string(OLVIO_WEBKIT_HELPERS_DIR) + "/" + name;
    // The error names the first helper that is missing or not executable.
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return std::unexpected("não encontrado: " + path);
  }
  return {};
}

}  // namespace

bool ask_yes_no(std::string_view caption, std::string_view text) {
  const std::string message(text);
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO,
                                             "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(caption).c_str());
  // Whatever workers post meanwhile is never handled: the client ends after this.
  MainWindow* running = std::exchange(g_running, nullptr);
  // Runs a main loop of its own, in which drain_queue sources still fire; with g_running null they
  // discard their events.
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  g_running = running;
  // The dialog leaves the screen once GTK has handled the events this causes. They are worked off
  // here because no main loop may follow.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  // Closing the dialog without choosing counts as no.
  return answer == GTK_RESPONSE_YES;
}

std::expected<void, std::string> init_ui() {
  // The desktop matches the window to olvio-garcom.desktop by this name.
  g_set_prgname("olvio-garcom");
  // Unlike gtk_init, this returns FALSE without a display instead of ending the program.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("não foi possível abrir a tela (DISPLAY)");
  return {};
}

EventQueue::Waker make_ui_waker(const std::shared_ptr<EventQueue>& queue) {
  std::weak_ptr<EventQueue> weak = queue;
  // The waker may outlive the queue, so it holds a weak reference and returns false once the queue
  // is gone. Otherwise it gives the idle source a strong one, which free_queue_ref deletes.
  return [weak] {
    auto q = weak.lock();
    if (!q) return false;
    // May be called from any thread; the source runs in the main loop. Default priority keeps
    // events from waiting behind redraws, as they would at idle priority.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, new std::shared_ptr<EventQueue>(q), free_queue_ref);
    return true;
  };
}

std::expected<MainWindow*, std::string> create_window(const WindowOptions& options) {
  auto* w = new MainWindow;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!widget) {
    delete w;
    return std::unexpected("gtk_window_new falhou");
  }
  w->window = GTK_WINDOW(widget);
  gtk_window_set_title(w->window, "Olvio");
  gtk_window_set_default_size(w->window, 1280, 820);
  GdkGeometry geometry{};
  geometry.min_width = 360;
  geometry.min_height = 560;
  gtk_window_set_geometry_hints(w->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (options.icon) {
    // The pixbuf borrows the pixels, which live as long as the window (never freed).
    auto* pixels = new std::vector<std::uint8_t>(options.icon->pixels);
    // Pixels are 4 bytes each, red, green, blue and alpha, with no padding between rows: an icon
    // 32 wide has rows of 128 bytes. The buffer must therefore hold width * height * 4 bytes.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, options.icon->width, options.icon->height, options.icon->width * 4,
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, pixels);
    gtk_window_set_icon(w->window, pixbuf);
    g_object_unref(pixbuf);
  }
  // Connected before the window is shown, so its first state changes are seen. The handlers cope
  // with w->handler still being null.
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active_changed), w);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), w);
  gtk_widget_show(widget);
  return w;
}

std::expected<void, std::string> create_webview(MainWindow& w, WebViewOptions options) {
  if (auto helpers = check_helpers(); !helpers) return helpers;
  w.options = std::move(options);
  WebKitWebContext* context = webkit_web_context_new();
  const char* scheme = w.options.app_scheme.c_str();
  webkit_web_context_register_uri_scheme(context, scheme, on_app_scheme, &w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_script_message), &w);
  webkit_user_content_manager_register_script_message_handler_in_world(content, "ipc", BRIDGE_WORLD);
  auto add_script = [&](const char* source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(WORLD_IPC_SCRIPT, BRIDGE_WORLD);
  add_script(PAGE_IPC_SCRIPT, nullptr);
  if (!w.options.bridge_script.empty()) add_script(w.options.bridge_script.c_str(), nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  if (!view) return std::unexpected("webkit_web_view_new falhou");
  w.webview = WEBKIT_WEB_VIEW(view);

  WebKitSettings* settings = webkit_web_view_get_settings(w.webview);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  GdkRGBA background = w.options.dark ? GdkRGBA{22 / 255.0, 20 / 255.0, 18 / 255.0, 1.0}
                                   : GdkRGBA{246 / 255.0, 243 / 255.0, 238 / 255.0, 1.0};
  webkit_web_view_set_background_color(w.webview, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);

  gtk_container_add(GTK_CONTAINER(w.window), view);
  gtk_widget_show(view);
  load_own(w, w.options.first_address);
  return {};
}

namespace {

// WebKit completes every evaluation, with an error when the page went or its web
// process died; the window lives until the process ends.
void script_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  if (w.scripts_in_flight > 0) --w.scripts_in_flight;
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  g_clear_error(&error);
}

}  // namespace

UiPort make_ui_port(MainWindow& w) {
  UiPort port;
  port.evaluate_script = [&w](const std::string& script) {
    ++w.scripts_in_flight;
    webkit_web_view_evaluate_javascript(w.webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, script_done, &w);
  };
  port.navigate = [&w](const std::string& url) { load_own(w, url); };
  port.show_call_notification = [](const std::string& text) { show_toast(text); };
  port.request_attention = [&w] {
    if (!(w.active && !w.iconified)) gtk_window_set_urgency_hint(w.window, TRUE);
  };
  port.start_process = [](const std::filesystem::path& exe) { return start_process(exe); };
  return port;
}

int run_event_loop(MainWindow& w, LoopHandler handler, const std::shared_ptr<EventQueue>& queue) {
  w.handler = &handler;
  w.queue = queue;
  g_running = &w;
  // What was posted before the loop, in order: its wake-up found no handler.
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, new std::shared_ptr<EventQueue>(queue), free_queue_ref);
  gtk_main();
  g_running = nullptr;
  w.handler = nullptr;
  queue->close();
  return w.exit_status;
}

}  // namespace olvio::platform

// The least a WebKitGTK program does to show a page: a window of the client's size,
// one web view, a custom scheme answering one page of the given size from memory,
// and a script message handler. When the page's script posts "ready" (at the end of
// its body, where the client's loading page posts its own), the program connects to
// 127.0.0.1:PORT once, which is how the cold-start benchmark sees the moment, the
// same way it sees the client's (whose first act after "ready" is a probe of
// the last server's address). Then it idles until it is killed.
//
//   olvio_bare_webview PAGE_BYTES PORT [--page FILE] [--script FILE] [--world]
//
// For telling apart what costs the client time or memory, three options bring it a
// step closer to the client: --page serves that file instead of the generated page,
// --script adds a user script at document start (as the client adds its bridge
// script), --world carries messages the client's way: the handler in an isolated
// world, a page script posting through a DOM event (window.ipc.postMessage).
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string g_page;
int g_port = 0;
bool g_connected = false;

constexpr const char* WORLD = "bare-world";
constexpr const char* PAGE_SCRIPT = R"JS((() => {
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const doc = document;
  const postMessage = (s) => { dispatch.call(doc, new Custom('bare-ipc', { detail: String(s) })); };
  Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage }) });
})();)JS";
constexpr const char* WORLD_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers.bare;
  document.addEventListener('bare-ipc', (e) => {
    if (typeof e.detail === 'string') handler.postMessage(e.detail);
  }, true);
})();)JS";

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "olvio_bare_webview: cannot read %s\n", path);
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

std::string make_page(std::size_t bytes) {
  const std::string head = "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Olvio</title>"
                           "<style>body{font:16px sans-serif;background:#f6f3ee;color:#222;margin:0}"
                           "main{display:grid;place-items:center;height:100vh}</style></head><body><main><p>Procurando o "
                           "servidor…</p></main><!--";
  const std::string tail =
      "--><script>if (window.ipc) window.ipc.postMessage('{\"t\":\"ready\"}');"
      " else window.webkit.messageHandlers.bare.postMessage('ready');</script></body></html>";
  std::string page = head;
  if (bytes > head.size() + tail.size()) page.append(bytes - head.size() - tail.size(), 'x');
  page += tail;
  return page;
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  GBytes* bytes = g_bytes_new_static(g_page.data(), g_page.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_page.size()));
  g_bytes_unref(bytes);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  const bool ready = text && std::string(text).find("ready") != std::string::npos;
  g_free(text);
  if (!ready || g_connected) return;
  g_connected = true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(g_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::perror("connect");
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: olvio_bare_webview PAGE_BYTES PORT [--page FILE] [--script FILE] [--world]\n");
    return 2;
  }
  g_page = make_page(std::strtoul(argv[1], nullptr, 10));
  g_port = std::atoi(argv[2]);
  std::string extra_script;
  bool world = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--page" && i + 1 < argc) g_page = read_file(argv[++i]);
    else if (arg == "--script" && i + 1 < argc) extra_script = read_file(argv[++i]);
    else if (arg == "--world") world = true;
    else {
      std::fprintf(stderr, "olvio_bare_webview: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  int no_args = 1;
  gtk_init(&no_args, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", on_scheme, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_message), nullptr);
  if (world) {
    webkit_user_content_manager_register_script_message_handler_in_world(content, "bare", WORLD);
    add_script(content, WORLD_SCRIPT, WORLD);
    add_script(content, PAGE_SCRIPT, nullptr);
  } else {
    webkit_user_content_manager_register_script_message_handler(content, "bare");
  }
  if (!extra_script.empty()) add_script(content, extra_script, nullptr);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/inicio");
  gtk_main();
  return 0;
}

// The real WebKitGTK webview behind the platform seam: which frames can reach the
// page-message handler, the custom scheme's answers as a page sees them, and which
// navigations reach the desktop's default handler, and the attention request.
// Needs a display (Xvfb), xdotool for clicks that count as the user's, and xprop.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "janela/app_request.hpp"
#include "janela/navigation.hpp"
#include "main/event_handler.hpp"
#include "platform/ui.hpp"

namespace olvio {
namespace {

// Four clickable links at fixed places, and two cross-origin frames (data: and a
// sandboxed srcdoc) that try every way to post.
constexpr std::string_view MAIN_PAGE = R"HTML(<!doctype html><html><head><style>
body{margin:0} a{position:absolute;top:0;width:200px;height:100px;display:block;background:#ccc}
</style></head><body>
<a id="web" style="left:0" href="https://example.invalid/click">web</a>
<a id="file" style="left:220px" href="file:///etc/hostname">file</a>
<a id="mail" style="left:440px" href="mailto:mesa@example.invalid">mail</a>
<a id="blank" style="left:660px" href="olvio://localhost/b" target="_blank">blank</a>
<script>
const post = (m) => window.ipc.postMessage(JSON.stringify(m));
post({t: "top"});
let frames = 0;
window.addEventListener("message", async (e) => {
  if (e.data !== "frame-done" || ++frames < 2) return;
  post({t: "frames-done"});
  const none = await fetch("/nada");
  const page = await fetch("/__olvio/inicio");
  post({t: "checks", noneStatus: none.status, noneBody: await none.text(),
        noneType: none.headers.get("content-type"), pageType: page.headers.get("content-type"),
        secure: window.isSecureContext, handlerVisible: !!(window.webkit && window.webkit.messageHandlers &&
        window.webkit.messageHandlers.ipc)});
  location.href = "https://example.invalid/sem-gesto";
  setTimeout(() => post({t: "click-phase"}), 500);
});
const attempt = `<script>
  try { window.webkit.messageHandlers.ipc.postMessage('{"t":"from-frame-handler"}'); } catch (e) {}
  try { parent.document.dispatchEvent(new CustomEvent('olvio-ipc', {detail: '{"t":"from-frame-event"}'})); } catch (e) {}
  try { parent.ipc.postMessage('{"t":"from-frame-parent"}'); } catch (e) {}
  try { window.ipc.postMessage('{"t":"from-frame-own"}'); } catch (e) {}
  parent.postMessage("frame-done", "*");
<\/script>`;
const sandboxed = document.createElement("iframe");
sandboxed.setAttribute("sandbox", "allow-scripts");
sandboxed.srcdoc = attempt;
document.body.appendChild(sandboxed);
const data = document.createElement("iframe");
data.src = "data:text/html," + encodeURIComponent(attempt);
document.body.appendChild(data);
window.goBlob = () => {
  const blob = new Blob(['<script>window.ipc.postMessage(JSON.stringify({t:"from-blob"}))<\/script>'], {type: "text/html"});
  location.href = URL.createObjectURL(blob);
};
</script></body></html>)HTML";

// Run in a blob: page: a page of its own that tries to pass for the app's address,
// then posts every 20 ms.
constexpr std::string_view BLOB_POSTING = R"JS((() => {
  const inner = `<script>
    const post = (t) => { try { window.ipc.postMessage(JSON.stringify({t})); } catch (e) {} };
    post("from-blob-2");
    try { history.replaceState(null, "", "olvio://localhost/fingido"); } catch (e) {}
    post("from-blob-replaced");
    setInterval(() => post("from-blob-late"), 20);
  <\/script>`;
  location.href = URL.createObjectURL(new Blob([inner], {type: "text/html"}));
})())JS";
constexpr std::string_view SLOW_PAGE = "<script>window.ipc.postMessage(JSON.stringify({t: 'lento'}))</script>";

class WebViewSeam : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/olvio-webview-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // A default handler of our own that records what it was asked to open.
    std::filesystem::create_directories(dir_ / "data" / "applications");
    std::filesystem::create_directories(dir_ / "config");
    std::ofstream(dir_ / "data" / "applications" / "olvio-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=/bin/sh -c 'echo \"$1\" >> " << (dir_ / "opened.txt").string()
        << "' sh %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
           "x-scheme-handler/tel;x-scheme-handler/olvio;text/plain;\n";
    std::ofstream(dir_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=olvio-recorder.desktop\n"
           "x-scheme-handler/https=olvio-recorder.desktop\nx-scheme-handler/mailto=olvio-recorder.desktop\n"
           "x-scheme-handler/tel=olvio-recorder.desktop\nx-scheme-handler/olvio=olvio-recorder.desktop\n"
           "text/plain=olvio-recorder.desktop\n";
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(platform::init_ui());
  }
  static inline std::filesystem::path dir_;
};

std::string opened(const std::filesystem::path& dir) {
  std::ifstream in(dir / "opened.txt");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void click(int x, int y) {
  const std::string cmd = "xdotool search --name '^Olvio$' mousemove --window %1 " + std::to_string(x) + " " +
                          std::to_string(y) + " click 1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

void run_loop_for(int ms) {
  g_timeout_add(ms, [](gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
}

TEST_F(WebViewSeam, MessagesSchemeAndNavigation) {
  auto window = platform::create_window({});
  ASSERT_TRUE(window);
  std::vector<nlohmann::json> messages;
  std::string stop_at = "click-phase";
  platform::WebViewOptions options;
  options.first_address = "olvio://localhost/a";
  apply_window_rules(options);
  options.on_message = [&](std::string text) {
    messages.push_back(nlohmann::json::parse(text, nullptr, false));
    if (messages.back().value("t", "") == stop_at) gtk_main_quit();
  };
  options.on_app_request = [](std::string uri, Responder respond) {
    const std::string path = request_path(uri).value_or("");
    if (path == "/a")
      respond({200, {{"Content-Type", "text/html; charset=utf-8"}}, std::string(MAIN_PAGE)});
    else if (path == "/__olvio/inicio")
      respond({200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>inicio</p>"});
    else if (path == "/lento")  // answered late, so the navigation to it stays pending a while
      g_timeout_add(
          1500,
          [](gpointer held) {
            const std::unique_ptr<Responder> late(static_cast<Responder*>(held));
            (*late)({200, {{"Content-Type", "text/html; charset=utf-8"}}, std::string(SLOW_PAGE)});
            return G_SOURCE_REMOVE;
          },
          new Responder(std::move(respond)));
    else
      respond({503, {}, std::string(NO_SERVER_BODY)});
  };
  ASSERT_TRUE(platform::create_webview(**window, std::move(options)));
  auto port = platform::make_ui_port(**window);

  g_timeout_add_seconds(30, [](gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();  // until the page reaches its click phase (or the time limit)

  std::vector<std::string> names;
  for (auto& m : messages) names.push_back(m.value("t", "?"));
  ASSERT_EQ(names, (std::vector<std::string>{"top", "frames-done", "checks", "click-phase"}));
  const auto& checks = messages[2];
  EXPECT_EQ(checks["noneStatus"], 503);
  EXPECT_EQ(checks["noneBody"], "servidor local ainda nao encontrado");
  EXPECT_EQ(checks["pageType"], "text/html; charset=utf-8");
  EXPECT_EQ(checks["secure"], true);
  EXPECT_EQ(checks["handlerVisible"], false);  // the handler lives in the bridge's own world
  EXPECT_EQ(opened(dir_), "");  // the navigation without a gesture opened nothing

  for (int x : {100, 320, 540, 760}) click(x, 50);
  run_loop_for(2500);
  EXPECT_EQ(opened(dir_), "https://example.invalid/click\nmailto:mesa@example.invalid\n");
  // WebKit runs the client's own scripts as the user's gestures: a window they open
  // is no gesture of the user's.
  port.evaluate_script("window.open('https://example.invalid/janela-do-cliente')");
  run_loop_for(1500);
  EXPECT_EQ(opened(dir_), "https://example.invalid/click\nmailto:mesa@example.invalid\n");

  port.evaluate_script("goBlob()");
  run_loop_for(1500);
  EXPECT_EQ(messages.size(), 4u) << "a page outside the app origin reached the handler";

  // While the client's own navigation to an app page is pending (as after a
  // discovery), the view already names the app address, but the blob document,
  // still posting, is the sender.
  stop_at = "lento";
  port.evaluate_script(std::string(BLOB_POSTING));
  run_loop_for(1000);
  port.navigate("olvio://localhost/lento");
  g_timeout_add_seconds(20, [](gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
  names.clear();
  for (auto& m : messages) names.push_back(m.value("t", "?"));
  EXPECT_EQ(names, (std::vector<std::string>{"top", "frames-done", "checks", "click-phase", "lento"}))
      << "a document outside the app origin reached the handler";

  // Attention: the urgency hint only while another window is active, cleared when
  // ours gets the focus back.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(other), "Outra");
  gtk_widget_show(other);
  run_loop_for(500);
  const std::string ours = run("xdotool search --name '^Olvio$' | head -n 1");
  const std::string theirs = run("xdotool search --name '^Outra$' | head -n 1");
  auto focus = [](const std::string& id) {
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id).c_str()), 0);
    run_loop_for(500);
  };
  auto urgent = [&] { return run("xprop -id " + ours + " WM_HINTS").find("urgency") != std::string::npos; };
  focus(ours);
  port.request_attention();
  run_loop_for(300);
  EXPECT_FALSE(urgent()) << "asked for attention while active";
  focus(theirs);
  port.request_attention();
  run_loop_for(300);
  EXPECT_TRUE(urgent());
  focus(ours);
  EXPECT_FALSE(urgent()) << "hint kept after regaining the focus";
}

// The webview's start runs the toolkit's loop before ours does, so the wake-up for
// what a worker posted by then finds no handler: those events must wait, not vanish.
TEST_F(WebViewSeam, EventsPostedBeforeTheLoopArriveInOrderWhenItStarts) {
  auto window = platform::create_window({});
  ASSERT_TRUE(window);
  auto queue = std::make_shared<EventQueue>();
  queue->set_waker(platform::make_ui_waker(queue));
  std::thread worker([&] {
    queue->post(Script{"1"});
    queue->post(Script{"2"});
  });
  worker.join();
  run_loop_for(200);
  queue->post(Script{"3"});
  queue->post(Exit{});
  std::vector<std::string> log;
  platform::LoopHandler handler;
  handler.on_app_event = [&](const AppEvent& event) {
    if (const auto* script = std::get_if<Script>(&event)) log.push_back(script->text);
    return std::holds_alternative<Exit>(event) ? LoopControl::Exit : LoopControl::Wait;
  };
  handler.on_window_event = [](const WindowEvent&) { return LoopControl::Wait; };
  // Bounded: should the events never come, the loop ends after 10 s all the same.
  const guint limit = g_timeout_add(10000, [](gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  EXPECT_EQ(platform::run_event_loop(**window, std::move(handler), queue), 0);
  g_source_remove(limit);
  EXPECT_EQ(log, (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
}  // namespace olvio

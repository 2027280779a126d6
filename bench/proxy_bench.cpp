// The client's way to the restaurant server against the same engine going there
// itself: one process, two web views under one GTK loop, both talking to
// testbed/restaurant_server.py on 127.0.0.1.
//
//   ours: the platform's own web view (olvio:// answered by handle_app_request, so the
//         resource proxy, the HTTPS agent and the Verifier), its bridge script, and
//         page messages handed to dispatch_ipc as main.cpp does;
//   peer: a plain web view on an ephemeral context loading https://127.0.0.1:PORT,
//         the test server certificate allowed for that host.
//
// Figures: a page of 200 resources to its load event, a 64 MiB fetch, and bridge
// round trips against fetch(). Then, to tell whose limit a miss is, the same round
// trips against a C++ server (the simulator runs on one interpreter lock), the agent
// driven from C++ threads without a web view, and the engine's custom scheme
// answering from memory without any server.
//
// Run it in a loopback-only namespace under Xvfb (bench/README.md); it ends by
// itself within a few minutes.
#include <curl/curl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/restaurant_simulator.hpp"
#include "bench_row.hpp"
#include "fast_ping_server.hpp"
#include "janela/app_request.hpp"
#include "janela/http_bridge.hpp"
#include "janela/ipc.hpp"
#include "janela/navigation.hpp"
#include "main/app_state.hpp"
#include "base/assets.hpp"
#include "main/event_handler.hpp"
#include "base/threads.hpp"
#include "platform/ui.hpp"
#include "tls/agent.hpp"
#include "tls/tls_config.hpp"

namespace {

using namespace olvio;
using namespace olvio::test;
using olvio::bench::Stats;
using olvio::bench::stats_of;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Bounds: the whole run, and every single wait inside it.
constexpr auto RUN_LIMIT = std::chrono::seconds(240);
// Default for wait_for, so it bounds page loads and the tools pages; the big, many, seq and par
// waits pass 60 s of their own.
constexpr auto WAIT_LIMIT = std::chrono::seconds(30);

constexpr std::size_t BIG_BODY = 64 * 1024 * 1024;  // the agent's cut, exactly

// Filled by parse_settings before anything starts and only read afterwards. The sequential batch
// sizes, inflight and many_reps have no flag of their own, though --quick lowers some of them.
struct Settings {
  bool profile = false;      // CPU per thread during the 64-in-flight and 64 MiB runs
  std::string only;          // one part: page, big, bridge, fast (bridge on the C++ server only)
  int reps = 7;              // timed page loads per side (after one warm-up each)
  int big_reps = 3;          // 64 MiB fetches per side
  // With the defaults, 40 batches of 25 make 1000 calls. A batch is timed as a whole because one
  // call can be shorter than the step of the page's clock.
  int seq_batches = 40;      // sequential round trips: batches ...
  int seq_per_batch = 25;    // ... of this many calls
  int par_calls = 20000;     // 64-in-flight runs: at most this many calls ...
  int par_ms = 2000;         // ... or this long, ...
  int par_reps = 3;          // ... this many times
  int inflight = 64;
  int many = 1000;           // requests made at once for the "many small resources" figure
  int many_reps = 3;
  bool attribution = true;   // the C++ server and engine-alone rows
};

// What any way out must stop or remove: the simulator and the temporary folders.
pid_t g_server_pid = -1, g_fast_pid = -1;
// Whatever is pushed here is deleted with everything in it at exit, so add only folders that were
// made for this run.
std::vector<std::filesystem::path> g_folders;

// Both ways out, die() and the end of run_all, leave through std::_Exit, which runs no
// destructors. Children and folders therefore have to be dealt with by hand here.
void clean_up() {
  // The test for a positive pid matters: kill() with -1 signals every process it may reach, and
  // with 0 the caller's whole process group. A child that was not started yet still has -1.
  for (pid_t pid : {g_server_pid, g_fast_pid})
    if (pid > 0) ::kill(pid, SIGTERM);
  // The error_code overload keeps a failed removal from throwing in the middle of an exit; the
  // remaining folders are still tried.
  std::error_code ignored;
  for (const auto& folder : g_folders) std::filesystem::remove_all(folder, ignored);
}

// Can be called from any point of main, from the loop's callbacks and from the time limit's
// thread. It does not unwind, so nothing on the caller's stack is destroyed.
[[noreturn]] void die(const std::string& why) {
  clean_up();
  // std::_Exit does not flush stdio, so the figures printed so far would be lost without this;
  // flushing stdout first also puts them ahead of the error text.
  std::fflush(stdout);
  std::fprintf(stderr, "proxy_bench: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// --- memory of this process ---------------------------------------------------------

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  // The colon makes the match exact: "VmRSS:" finds the line "VmRSS:    1234 kB", and strtol then
  // skips the blanks and stops before the unit, giving 1234.
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  // No size can be negative, so -1 marks a field that was not found; big_body_figures leaves out
  // the growth when either reading is not above zero.
  return -1;
}

// "5" resets VmHWM to the current RSS (Linux 4.0+), so each run gets its own peak.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The stream only buffers the text until now, so a refusal by the kernel shows in its state
  // after the flush and not before. Callers drop the memory figure when this function returns
  // false.
  out.flush();
  return static_cast<bool>(out);
}

// --- CPU per thread, for --profile -------------------------------------------------

// utime+stime in clock ticks per thread name, for this process and its children (the
// web and network processes, the servers); threads that ended are not counted.
std::map<std::string, long> thread_ticks() {
  // Works in two passes: find this process and its direct children by parent pid, then add up the
  // ticks of each of their threads. Callers take a snapshot before a run and print_busy_threads
  // takes another after it.
  std::map<std::string, long> ticks;
  std::vector<int> pids{::getpid()};
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only entries made up of digits are processes; /proc also holds names such as "self" and
    // "meminfo".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    // The command name sits in parentheses and may itself contain blanks or parentheses, so the
    // fields are counted from the last ')'. For "42 (a) b) S 7" the rest begins at "S 7", and 7 is
    // the parent.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) pids.push_back(std::stoi(name));
  }
  for (int pid : pids) {
    std::string process;
    std::ifstream(std::filesystem::path("/proc") / std::to_string(pid) / "comm") >> process;
    // A process can end between the two passes. With the error_code the missing task folder gives
    // an empty range instead of an exception.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "task", error)) {
      std::ifstream in(task.path() / "stat");
      std::string line;
      std::getline(in, line);
      const auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::vector<std::string> fields;
      for (std::string f; rest >> f;) fields.push_back(f);
      if (fields.size() < 13) continue;
      // The list starts at the third field of the stat line, the state, so index 11 is field 14
      // and index 12 is field 15. The size check above covers both.
      const long t = std::stol(fields[11]) + std::stol(fields[12]);  // utime, stime
      std::string key = process + "/" + line.substr(open + 1, close - open - 1);
      // The main thread's id equals the process id; the suffix keeps it apart from worker threads
      // that carry the same name.
      if (task.path().filename() == std::to_string(pid)) key += " (main thread)";
      ticks[key] += t;
    }
  }
  return ticks;
}

// Percentages are of one CPU, so a name shared by several threads can pass 100%. The seconds must
// span the same time as the two snapshots, or the shares are wrong.
void print_busy_threads(const char* what, const std::map<std::string, long>& before, double seconds) {
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<std::pair<double, std::string>> busy;
  for (const auto& [key, t] : thread_ticks()) {
    const auto it = before.find(key);
    // A name missing from the first snapshot counts from zero. At 100 ticks per second, 50 new
    // ticks over 2 s give 50 / 100 / 2 * 100 = 25%.
    const double pct = (t - (it == before.end() ? 0 : it->second)) / hz / seconds * 100;
    if (pct >= 3) busy.emplace_back(pct, key);
  }
  // Sorting through reverse iterators puts the highest share first.
  std::sort(busy.rbegin(), busy.rend());
  std::printf("  CPU during %s (%.1f s), threads >= 3%% (same-named threads summed):\n", what, seconds);
  for (const auto& [pct, key] : busy) std::printf("    %6.1f%%  %s\n", pct, key.c_str());
}

// --- pages ----------------------------------------------------------------------------

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, anything above 0x7F would be negative and the
  // shift would index outside HEX. The two UTF-8 bytes C3 A3 come out as %C3%A3.
  for (unsigned char c : text) {
    // These are the unreserved characters of a URI, which need no escape; everything else is
    // encoded, including '&', '=' and '%', which would otherwise split or change the query.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

// The simulator serves any text under any type through /api/status; the page travels
// in the query, fully percent-encoded so neither side rewrites it.
std::string page_path(std::string_view html) {
  // The type travels as text%2Fhtml%3B%20charset%3Dutf-8. An encoded byte takes three characters,
  // so the address can grow to nearly three times the length of the page.
  return "/api/status/200?type=" + percent_encode("text/html; charset=utf-8") + "&body=" + percent_encode(html);
}

// Our view has window.ipc (the platform's page script); the peer has a plain handler.
constexpr std::string_view POST_JS =
    "const benchPost = (o) => { const s = JSON.stringify(o);"
    " if (window.ipc) window.ipc.postMessage(s); else window.webkit.messageHandlers.bench.postMessage(s); };";

// The make-up of the page in page_figures. The defaults are 200 resources: 819200 bytes of styles,
// 1638400 of scripts and 2662400 of images, 5120000 in all or about 4.88 MiB.
struct PageMix {
  int styles = 50, style_bytes = 16 * 1024;
  int scripts = 50, script_bytes = 32 * 1024;
  int images = 100, image_bytes = 26 * 1024;
  std::size_t total() const {
    // Each product is widened to size_t before multiplying, so larger mixes do not overflow int.
    return std::size_t(styles) * style_bytes + std::size_t(scripts) * script_bytes + std::size_t(images) * image_bytes;
  }
  int count() const { return styles + scripts + images; }
};

// 200 subresources of generated bytes (/large: byte i is i mod 256), each address
// unique to the run so no cache can answer. The load listener is registered first.
std::string many_resources_page(const PageMix& mix, int run) {
  // The document only has to make the engine ask for the resources. Their bytes need not be valid
  // CSS, script or image data, because the load event waits for failed subresources too.
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>carga</title><script>";
  html += POST_JS;
  // The run number comes back in the message, which lets page_figures throw away a report that
  // belongs to another page.
  html += "addEventListener('load', () => benchPost({bench: 'load', run: " + std::to_string(run) +
          ", inPage: performance.now()}));</script>\n";
  int index = 0;
  // One index runs through styles, scripts and images, so "i" goes from 0 to 199 and no two
  // addresses of a page are equal. "&amp;" is the HTML spelling; the request itself carries
  // "&r=3&i=0".
  auto address = [&](int bytes) {
    return "/large?bytes=" + std::to_string(bytes) + "&amp;r=" + std::to_string(run) + "&amp;i=" +
           std::to_string(index++);
  };
  for (int i = 0; i < mix.styles; ++i) html += "<link rel=\"stylesheet\" href=\"" + address(mix.style_bytes) + "\">\n";
  for (int i = 0; i < mix.scripts; ++i) html += "<script src=\"" + address(mix.script_bytes) + "\"></script>\n";
  html += "</head><body>\n";
  for (int i = 0; i < mix.images; ++i) html += "<img width=\"8\" height=\"8\" src=\"" + address(mix.image_bytes) + "\">\n";
  html += "</body></html>\n";
  return html;
}

// The page for the body and round-trip figures: the same on both sides; the bridge
// calls exist only where the bridge script put OlvioAndroid.
constexpr std::string_view TOOLS_JS = R"JS(
const pending = new Map();
// During bridge runs both advance together, so "?k=" names the bridge id for the
// C++ server's trace.
let nextId = 0, nextKey = 0;
window.__olvioHttpDone = (id, status, body, error) => {
  const done = pending.get(id);
  if (done) { pending.delete(id); done({status, body, error}); }
};
const bridgeCall = (path) => new Promise((resolve) => {
  const id = ++nextId;
  pending.set(id, resolve);
  OlvioAndroid.http(id, 'GET', path, '{}', null);
});
const fetchCall = (path) => fetch(path).then((r) => r.text().then((body) => ({status: r.status, body, error: null})));
const callOf = (kind) => kind === 'bridge' ? bridgeCall : fetchCall;
const good = (r) => r.status === 200 && r.body === 'pong' && r.error === null;

window.benchSeq = async (kind, batches, per) => {
  const call = callOf(kind), perCall = [];
  let bad = 0;
  for (let b = 0; b < batches; b++) {
    const t0 = performance.now();
    for (let i = 0; i < per; i++) if (!good(await call('/api/ping?k=' + (++nextKey)))) bad++;
    perCall.push((performance.now() - t0) / per);
  }
  benchPost({bench: 'seq', kind, perCall, bad});
};

window.benchPar = async (kind, total, inflight, maxMs) => {
  const call = callOf(kind), t0 = performance.now();
  let started = 0, done = 0, bad = 0;
  const worker = async () => {
    while (started < total && performance.now() - t0 < maxMs) {
      started++;
      if (!good(await call('/api/ping?k=' + (++nextKey)))) bad++;
      done++;
    }
  };
  await Promise.all(Array.from({length: inflight}, worker));
  benchPost({bench: 'par', kind, done, ms: performance.now() - t0, bad});
};

// n requests at once, each its own resource; the time until the last is answered.
window.benchMany = async (n, run) => {
  const t0 = performance.now();
  const results = await Promise.all(Array.from({length: n}, (_, i) =>
    fetch('/api/ping?many=' + run + '-' + i).then((r) => r.text().then((body) => r.status === 200 && body === 'pong'),
                                                   () => false)));
  const ms = performance.now() - t0;
  benchPost({bench: 'many', ms, good: results.filter((x) => x).length, n});
};

window.benchBig = async (path) => {
  const t0 = performance.now();
  const r = await fetch(path);
  const buffer = await r.arrayBuffer();
  const ms = performance.now() - t0;
  const v = new Uint8Array(buffer);
  let ok = v.length > 0;
  for (let i = 0; ok && i < v.length; i += 4093) ok = v[i] === (i & 255);
  benchPost({bench: 'big', ms, bytes: buffer.byteLength, status: r.status, ok});
};

addEventListener('load', () => {
  // The clock's step, to know what a single measured call could resolve.
  let step = Infinity, last = performance.now();
  for (let i = 0; i < 200000 && step === Infinity; i++) {
    const t = performance.now();
    if (t > last) step = t - last;
  }
  benchPost({bench: 'tools', bridge: !!window.OlvioAndroid, clockStep: step});
});
)JS";

std::string tools_page() {
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>ferramentas</title><script>";
  html += POST_JS;
  html += TOOLS_JS;
  html += "</script></head><body>ferramentas</body></html>";
  return html;
}

// --- the two sides --------------------------------------------------------------------

enum class Side { Ours, Peer };
const char* side_name(Side s) { return s == Side::Ours ? "ours" : "peer"; }

// The one instance lives on main's stack and is reached through g_bench by callbacks that carry no
// pointer. The process ends through std::_Exit, so its members are not destroyed on the normal way
// out.
struct Bench {
  Settings settings;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Simulator> server;
  const TestPki* pki = nullptr;
  std::filesystem::path home;

  UiPort ours;                        // the client's own window and web view
  GtkWidget* peer_window = nullptr;
  WebKitWebView* peer = nullptr;
  // Indexed by the number of the Side, 0 for ours and 1 for the peer. The client's on_message
  // fills the first and on_peer_message the second; wait_for takes messages out.
  std::deque<json> inbox[2];          // page messages per side, bench ones only
  // Set by the peer's signal handlers and acted on in wait_for, which ends the run at once instead
  // of waiting out the time limit.
  std::optional<std::string> peer_failure;
  // on_memory_scheme hands out these bytes without copying, so the string must not be resized or
  // freed while a request may still be reading it.
  std::string big_pattern;            // the engine-only scheme's 64 MiB, made when needed
  bench::FastServerShared* fast = nullptr;  // the C++ server's process

  std::uint16_t peer_port = 0;  // where the peer view goes: the simulator, or the fast server

  std::string origin(Side s) const {
    return s == Side::Ours ? std::string("olvio://localhost") : "https://127.0.0.1:" + std::to_string(peer_port);
  }

  // Both sides to the same server: ours through AppState, the peer by address.
  void use_server(std::uint16_t port) {
    // A peer page that is already open keeps the port it was loaded from, since its relative
    // addresses resolve against its own origin. After a change of server the tools pages have to
    // be loaded again before measuring.
    peer_port = port;
    state->server_address->set(ServerAddress{{127, 0, 0, 1}, port});
  }

  void navigate(Side s, const std::string& address) {
    if (s == Side::Ours) ours.navigate(address);
    else webkit_web_view_load_uri(peer, address.c_str());
  }

  // Nothing is returned and script errors are not collected here. A bench function that throws
  // sends no message, and the run then ends when wait_for reaches its limit.
  void evaluate(Side s, const std::string& script) {
    if (s == Side::Ours) ours.evaluate_script(script);
    else webkit_web_view_evaluate_javascript(peer, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                             nullptr, nullptr, nullptr, nullptr);
  }

  // Keeps the window of the side being measured on top: WebKitGTK treats a fully
  // covered view as hidden.
  void raise(Side s) {
    // Only the peer's window is moved: lowering it uncovers ours, raising it covers ours. The
    // GdkWindow is null until the widget is realized, and then there is nothing to do.
    if (GdkWindow* w = gtk_widget_get_window(peer_window)) {
      if (s == Side::Peer) gdk_window_raise(w);
      else gdk_window_lower(w);
    }
  }

  // Runs the loop (nested inside run_event_loop, so bridge replies are drained) until
  // a bench message of `kind` arrives on that side.
  json wait_for(Side s, const std::string& kind, std::chrono::milliseconds limit = WAIT_LIMIT) {
    // The caller must be on the UI thread, since this turns the default main context and reads the
    // inbox without a lock.
    const auto deadline = Clock::now() + limit;
    auto& box = inbox[static_cast<int>(s)];
    for (;;) {
      // The inbox is searched before each turn of the loop because the message may have arrived
      // during an earlier wait. Messages of another kind stay where they are, in order.
      for (auto it = box.begin(); it != box.end(); ++it) {
        if (it->value("bench", "") == kind) {
          json found = std::move(*it);
          box.erase(it);
          return found;
        }
      }
      if (peer_failure) die("peer view: " + *peer_failure);
      if (Clock::now() > deadline) die(std::string(side_name(s)) + ": no '" + kind + "' message in time");
      // This call blocks until some source is ready. The 20 ms timer that run_all sets up
      // guarantees that, so the deadline above is checked even when both pages are silent.
      g_main_context_iteration(nullptr, TRUE);
    }
  }

  // A pause that still serves both views, unlike a sleep, which would stop the loop. It ends on
  // the first turn after the time is up, so it can run over by about one tick of the 20 ms timer.
  void idle_for(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  }

  // A running total since the simulator started; callers take it before and after and use the
  // difference.
  std::size_t handshakes() const { return server->records("handshake").size(); }
  std::uint16_t fast_port() const { return fast ? static_cast<std::uint16_t>(fast->port.load()) : 0; }
};

Bench* g_bench = nullptr;

// --profile: when each bridge call reached the UI thread as a page message, when its
// worker was started, and when its reply script went to the web view (UI thread only).
struct BridgeTrace {
  bool on = false;
  // Keyed by the id the page gave the bridge call, so the three moments of one call can be matched
  // although replies come back out of order.
  std::map<std::int64_t, Clock::time_point> received, started;
  // These two need an arrival time from the C++ server, so they stay empty in runs against the
  // simulator.
  std::vector<double> to_server, server_to_reply;
  std::vector<double> to_worker, worker_to_reply;  // ms
  std::vector<double> between_messages;            // ms between consecutive page messages
  Clock::time_point last_message{};
  void clear() {
    // Clearing also switches the trace on; round_trips switches it off again after the run.
    on = true;
    received.clear(), started.clear();
    to_worker.clear(), worker_to_reply.clear(), between_messages.clear(), to_server.clear(), server_to_reply.clear();
    // The zero time point means that no message has come yet, so the first one of a run adds no
    // gap.
    last_message = {};
  }
};
BridgeTrace g_trace;

// Reads the id of the first reply call in a script: "__olvioHttpDone(17, 200, ..." gives 17, as
// strtoll stops at the comma. Scripts without such a call give -1, which matches no page id
// because those start at 1.
std::int64_t reply_id(const std::string& script) {
  static constexpr std::string_view CALL = "__olvioHttpDone(";
  const auto at = script.find(CALL);
  return at == std::string::npos ? -1 : std::strtoll(script.c_str() + at + CALL.size(), nullptr, 10);
}

gboolean keep_waking(gpointer) { return G_SOURCE_CONTINUE; }  // lets a blocking iteration re-check its clock

void on_peer_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // With exceptions turned off, bad text gives a discarded value that is not an object, and the
  // check below drops it. An exception must not travel through the C code that calls this handler.
  json message = json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (message.is_object()) g_bench->inbox[1].push_back(std::move(message));
}

gboolean on_peer_tls_error(WebKitWebView*, char* uri, GTlsCertificate*, GTlsCertificateFlags flags, gpointer) {
  // The failure is only noted here; wait_for stops the run. Returning TRUE tells WebKit that the
  // error has been handled, so it does not go on to its own error handling.
  g_bench->peer_failure = "TLS error " + std::to_string(flags) + " for " + std::string(uri ? uri : "?");
  return TRUE;
}

gboolean on_peer_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
  // A navigation that replaces one still in progress makes WebKit report the old one as cancelled.
  // That is expected here, as pages are left for about:blank between runs, so it does not count as
  // a failure.
  if (error && !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    g_bench->peer_failure = std::string(error->message) + " for " + std::string(uri ? uri : "?").substr(0, 120);
  return FALSE;
}

// The engine alone: a scheme of the peer's own answering from memory at once, as the
// platform answers ours (a memory stream over the bytes), but with no server behind it.
void on_memory_scheme(WebKitURISchemeRequest* request, gpointer) {
  Bench& b = *g_bench;
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  // Static because g_bytes_new_static keeps only a pointer: a local string would be gone while the
  // engine is still reading it.
  static const std::string page = tools_page();
  const bool big = path == "/big";
  GBytes* bytes = big ? g_bytes_new_static(b.big_pattern.data(), b.big_pattern.size())
                      : g_bytes_new_static(page.data(), page.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // The stream holds its own reference to the bytes and the response one to the stream, so the
  // local references can be dropped as soon as each is handed on.
  g_bytes_unref(bytes);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, big ? "application/octet-stream" : "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void create_peer_view(Bench& b) {
  // An ephemeral context keeps no cache or cookies on disk. The scheme has to be registered on
  // this same context, since the view only knows the schemes of its own.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "benchmem", on_memory_scheme, nullptr, nullptr);
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(b.pki->server_cert("valid").c_str(), &error);
  if (!cert) die(std::string("server certificate: ") + (error ? error->message : "?"));
  // The exception names a host and no port, so it covers the simulator and the C++ server alike,
  // which main starts with the same "valid" certificate.
  webkit_web_context_allow_tls_certificate_for_host(context, cert, "127.0.0.1");
  g_object_unref(cert);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal is connected before the handler is registered, so no message can arrive with nobody
  // listening.
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_peer_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  // The context and the content manager can only be set while the view is being constructed, which
  // is why it is made through g_object_new with properties.
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view has its own references by now; these release the ones from creation.
  g_object_unref(content);
  g_object_unref(context);
  b.peer = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_peer_tls_error), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_peer_load_failed), nullptr);

  // The same size and place as the client's window.
  b.peer_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(b.peer_window), "peer");
  gtk_window_set_default_size(GTK_WINDOW(b.peer_window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(b.peer_window), view);
  gtk_widget_show_all(b.peer_window);
}

// --- the figures ----------------------------------------------------------------------

struct Row {
  std::string figure;
  std::string unit;
  // In the attribution rows "ours" holds whatever is being isolated, the agent or the engine
  // alone, and "peer" the peer's figure of the matching test.
  Stats ours, peer;
  bool has_peer = true;
  // Ours over peer, or growth over body size in the memory rows. Zero means not computed and
  // prints as "-".
  double ratio = 0;
  // Empty for rows that only inform; print_bench_rows passes over those.
  std::string goal;
  std::string verdict;
  std::string note;
  double bound = 0;  // an absolute goal: the BENCHROW ratio is ours / bound
  std::optional<bool> met;  // when the verdict alone does not say it

  Row(std::string f, std::string u, Stats o, Stats p, bool with_peer = true)
      : figure(std::move(f)), unit(std::move(u)), ours(o), peer(p), has_peer(with_peer) {}
};

std::string fmt(double v, int decimals = 1) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  return buffer;
}

void print_table(const std::vector<Row>& rows) {
  std::printf("\n%-52s %-8s %10s %10s %7s %-22s %-7s %-19s %-19s\n", "figure", "unit", "ours", "peer", "ratio",
              "goal", "verdict", "ours min/max", "peer min/max");
  std::printf("%s\n", std::string(164, '-').c_str());
  for (const Row& r : rows) {
    // Decimals follow the size of our median and are used for both columns: 0.412 ms keeps three,
    // 812.34 ms prints as 812.3, and calls/s and MiB print whole.
    const int d = r.unit == "calls/s" || r.unit == "MiB" ? 0 : (r.unit == "ms" && r.ours.median < 10 ? 3 : 1);
    std::printf("%-52s %-8s %10s %10s %7s %-22s %-7s %-19s %-19s\n", r.figure.c_str(), r.unit.c_str(),
                fmt(r.ours.median, d).c_str(), r.has_peer ? fmt(r.peer.median, d).c_str() : "-",
                r.ratio > 0 ? (fmt(r.ratio, 2) + "x").c_str() : "-", r.goal.c_str(), r.verdict.c_str(),
                (fmt(r.ours.min, d) + " / " + fmt(r.ours.max, d)).c_str(),
                r.has_peer ? (fmt(r.peer.min, d) + " / " + fmt(r.peer.max, d)).c_str() : "-");
  }
  for (const Row& r : rows)
    if (!r.note.empty()) std::printf("  %s: %s\n", r.figure.c_str(), r.note.c_str());
  std::fflush(stdout);
}

// The goal rows, for scripts/bench.
void print_bench_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    // Rows without a goal, such as the "info" ones, stay in the printed table only.
    if (r.goal.empty()) continue;
    bench::BenchRow out;
    out.row = "Proxy: " + r.figure;
    out.unit = r.unit;
    out.ours = r.ours;
    if (r.has_peer) {
      out.peer_name = "same engine, straight from the same server";
      out.peer = r.peer;
    }
    // For an absolute goal the ratio is taken against the bound: 6000 calls/s with a bound of 5000
    // gives 1.2, whatever the peer reached.
    out.ratio = r.bound > 0 ? r.ours.median / r.bound : r.ratio;
    out.goal = r.goal;
    // Without an explicit answer only the verdict "goal" counts as met; "accept" is reported as
    // not met.
    out.met = r.met ? *r.met : r.verdict == "goal";
    bench::print_bench_row(out);
  }
}

// With a goal of 1.0 and an acceptable 1.3, a ratio of 0.95 is "goal", 1.2 is "accept" and 1.31 is
// "MISS". An acceptable value of 0 switches the middle band off. A ratio that is not a number
// fails both comparisons and ends as "MISS".
std::string verdict_at_most(double ratio, double goal, double acceptable = 0) {
  if (ratio <= goal) return "goal";
  if (acceptable > 0 && ratio <= acceptable) return "accept";
  return "MISS";
}

std::string verdict_at_least(double value, double goal) { return value >= goal ? "goal" : "MISS"; }

// 1. The page of 200 resources, from navigation to its load event.
void page_figures(Bench& b, std::vector<Row>& rows) {
  const PageMix mix;
  std::printf("page: %d resources, %zu bytes (%.2f MiB) plus the document\n", mix.count(), mix.total(),
              mix.total() / 1048576.0);
  // These arrays are indexed by side, 0 for ours and 1 for the peer, like the inbox.
  std::vector<double> wall[2], in_page[2];
  std::size_t handshakes_before[2] = {}, handshakes_after[2] = {}, requests[2] = {};
  int run = 0;
  // One load from start to check. Warm-up loads go through the same checks as timed ones but add
  // nothing to the figures.
  auto one = [&](Side s, bool timed) {
    const int r = ++run;
    b.raise(s);
    // Leaving the former page first, and giving it time to go, keeps its teardown out of the next
    // measurement.
    b.navigate(s, "about:blank");
    b.idle_for(150);
    const std::size_t hs = b.handshakes();
    // The address holds the whole encoded page, so it is built before the clock starts.
    const std::string address = b.origin(s) + page_path(many_resources_page(mix, r));
    const auto start = Clock::now();
    b.navigate(s, address);
    json loaded;
    // A load message of another run is taken out and ignored; only the one with this run's number
    // ends the timing.
    do loaded = b.wait_for(s, "load");
    while (loaded.value("run", 0) != r);
    // Measured from this process, so it includes starting the navigation and the message's way
    // back. The in-page figure in the note leaves those out.
    const double ms = ms_since(start);
    // Every resource must have reached the server; some may have been asked for twice.
    const std::string mark = "&r=" + std::to_string(r) + "&";
    // The map's size counts distinct resources and "served" counts repeats too. The mark ends in
    // '&' so that run 1 does not match run 12, and the document's own request is not counted
    // because its markup spells the mark "&amp;r=".
    std::map<std::string, int> seen;
    int served = 0;
    for (const json& record : b.server->records("request")) {
      const std::string target = record.value("target", "");
      if (target.find(mark) != std::string::npos) ++served, ++seen[target];
    }
    if (seen.size() != std::size_t(mix.count()))
      die(std::string(side_name(s)) + " run " + std::to_string(r) + ": the server saw " + std::to_string(seen.size()) +
          " of the page's " + std::to_string(mix.count()) + " resources");
    if (!timed) return;
    const int i = static_cast<int>(s);
    wall[i].push_back(ms);
    in_page[i].push_back(loaded.value("inPage", 0.0));
    requests[i] += served;
    // Summing the totals before and after each load and subtracting at the end gives the
    // handshakes of this side's loads alone, though the two sides take turns.
    handshakes_before[i] += hs;
    handshakes_after[i] += b.handshakes();
  };
  one(Side::Ours, false);
  one(Side::Peer, false);
  for (int rep = 0; rep < b.settings.reps; ++rep) {
    // Alternating order, so drift in the machine falls on both sides alike.
    const Side first = rep % 2 ? Side::Peer : Side::Ours;
    one(first, true);
    one(first == Side::Ours ? Side::Peer : Side::Ours, true);
  }
  Row row{"page load, 200 resources (load event)", "ms", stats_of(wall[0]), stats_of(wall[1])};
  row.ratio = row.ours.median / row.peer.median;
  row.goal = "<= 1.0x (ok <= 1.3x)";
  row.verdict = verdict_at_most(row.ratio, 1.0, 1.3);
  // The average per timed load: 14 new handshakes over 7 repetitions print as 2.0.
  const double hs_ours = double(handshakes_after[0] - handshakes_before[0]) / b.settings.reps;
  const double hs_peer = double(handshakes_after[1] - handshakes_before[1]) / b.settings.reps;
  row.note = "in-page performance.now() at load: ours " + fmt(stats_of(in_page[0]).median) + " ms, peer " +
             fmt(stats_of(in_page[1]).median) + " ms; TLS handshakes per load: ours " + fmt(hs_ours) + ", peer " +
             fmt(hs_peer) + "; subresource requests per load: ours " +
             fmt(double(requests[0]) / b.settings.reps) + ", peer " + fmt(double(requests[1]) / b.settings.reps) +
             " (of " + std::to_string(mix.count()) + ")";
  rows.push_back(row);
}

void load_tools(Bench& b, Side s, const std::string& address) {
  b.raise(s);
  b.navigate(s, address);
  // The page sends this from its load listener, when the bench functions are defined, so they can
  // be called as soon as this returns.
  const json ready = b.wait_for(s, "tools");
  // The "bridge" kind calls OlvioAndroid directly. Stopping here gives a clear reason instead of a
  // wait that runs out later.
  if (s == Side::Ours && !ready.value("bridge", false)) die("the bridge script is missing on our page");
  // The address is cut to 60 characters because it can contain the complete page.
  std::printf("%s: tools page at %.60s (performance.now() step %.3f ms)\n", side_name(s), address.c_str(),
              ready.value("clockStep", -1.0));
}

void load_tools(Bench& b, Side s) {
  load_tools(b, s, b.origin(s) + page_path(tools_page()));
}

// One page-side 64 MiB fetch; MiB/s.
double big_fetch(Bench& b, Side s, int run) {
  // The run number makes each address new, so no cache can answer in place of the server.
  const std::string path = "/large?bytes=" + std::to_string(BIG_BODY) + "&r=" + std::to_string(run);
  // Dumping the path as JSON gives a quoted and escaped string literal that JavaScript reads as it
  // stands.
  b.evaluate(s, "benchBig(" + json(path).dump() + ")");
  const json done = b.wait_for(s, "big", std::chrono::seconds(60));
  // The page checks every 4093rd byte against its index modulo 256: offset 0 must hold 0, 4093
  // must hold 253 and 8186 must hold 250. A wrong length, status or sampled byte ends the run, as
  // its rate would mean nothing.
  if (done.value("bytes", 0.0) != double(BIG_BODY) || !done.value("ok", false) || done.value("status", 0) != 200)
    die(std::string(side_name(s)) + ": 64 MiB body wrong: " + done.dump());
  // The page's own clock gives the time, up to the finished arrayBuffer: 64 MiB in 500 ms is 128
  // MiB/s.
  return BIG_BODY / 1048576.0 / (done.value("ms", 0.0) / 1000.0);
}

// 2. 64 MiB through fetch → arrayBuffer, and this process's peak memory meanwhile.
void big_body_figures(Bench& b, std::vector<Row>& rows) {
  std::vector<double> rate[2], growth, rss_after;
  int run = 0;
  for (int rep = 0; rep < b.settings.big_reps; ++rep) {
    for (Side s : {Side::Ours, Side::Peer}) {
      b.raise(s);
      b.idle_for(100);
      // The peak has to be lowered before the fetch, or the high-water mark of an earlier and
      // larger run would be read as this one's.
      const bool peak_reset = reset_peak();
      const long rss_before = status_kib("VmRSS");
      // Snapshots read all of /proc, so they are taken on the first repetition only, and just with
      // --profile.
      const auto ticks = b.settings.profile && rep == 0 ? thread_ticks() : std::map<std::string, long>{};
      const auto started = Clock::now();
      rate[static_cast<int>(s)].push_back(big_fetch(b, s, ++run));
      if (b.settings.profile && rep == 0)
        print_busy_threads((std::string(side_name(s)) + " 64 MiB").c_str(), ticks, ms_since(started) / 1000);
      const long hwm = status_kib("VmHWM");
      // Both views live in this process, so the figure is taken only while our side is the one
      // fetching. A kernel that refuses the reset leaves no sample.
      if (s == Side::Ours && peak_reset && rss_before > 0 && hwm > 0) {
        growth.push_back((hwm - rss_before) / 1024.0);
        // Gives the process time to let go of the body before the resident size is read again for
        // the note.
        b.idle_for(300);
        rss_after.push_back((status_kib("VmRSS") - rss_before) / 1024.0);
      }
    }
  }
  Row row{"64 MiB fetch -> arrayBuffer throughput", "MiB/s", stats_of(rate[0]), stats_of(rate[1])};
  row.ratio = row.ours.median / row.peer.median;
  row.goal = ">= 0.8x";
  row.verdict = verdict_at_least(row.ratio, 0.8);
  // run_all finds this row as the second from the end of the list, so the order of the two rows
  // pushed here matters.
  rows.push_back(row);

  Row memory{"64 MiB: client peak RSS growth", "MiB", stats_of(growth), {}, false};
  // Growth over the body's 64 MiB: 96 MiB more at the peak gives 1.5, inside the goal.
  memory.ratio = memory.ours.median / (BIG_BODY / 1048576.0);
  memory.goal = "<= 2x the body";
  memory.verdict = verdict_at_most(memory.ratio, 2.0);
  memory.note = "VmHWM (reset through clear_refs) minus VmRSS before; 300 ms after the run RSS is still " +
                fmt(stats_of(rss_after).median) + " MiB above; the web process is separate and not counted";
  rows.push_back(memory);
}

// Where the 64 MiB time goes: the agent alone (no web view), and the engine alone
// (a custom scheme answering from memory, no server).
void big_body_attribution(Bench& b, std::vector<Row>& attribution, const Stats& peer) {
  std::vector<double> agent_rate, agent_growth, engine_rate, engine_growth;
  for (int rep = 0; rep < b.settings.big_reps; ++rep) {
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(b.server->port) + "/large?bytes=" + std::to_string(BIG_BODY);
    const bool peak_reset = reset_peak();
    const long rss_before = status_kib("VmRSS");
    const auto start = Clock::now();
    {
      // The response lives in a scope of its own so that its 64 MiB are freed before the next
      // repetition reads its starting RSS. The peak is read while the body is still held.
      auto response = perform(*b.state->agent, request);
      if (!response || !response->body || response->body->size() != BIG_BODY) die("agent: 64 MiB body wrong");
      agent_rate.push_back(BIG_BODY / 1048576.0 / (ms_since(start) / 1000.0));
      if (peak_reset) agent_growth.push_back((status_kib("VmHWM") - rss_before) / 1024.0);
    }
  }
  // Filled only after the agent's runs, so these 64 MiB do not count in the agent's memory
  // figures.
  b.big_pattern.resize(BIG_BODY);
  // The same pattern as /large, byte i holding i modulo 256, so benchBig checks this body with the
  // same test.
  for (std::size_t i = 0; i < BIG_BODY; ++i) b.big_pattern[i] = static_cast<char>(i & 255);
  // The tools page has to come from the memory scheme itself, so that the relative "/big" stays in
  // that scheme and never reaches a server.
  load_tools(b, Side::Peer, "benchmem://local/tools");
  for (int rep = 0; rep < b.settings.big_reps; ++rep) {
    b.raise(Side::Peer);
    const auto ticks = b.settings.profile && rep == 0 ? thread_ticks() : std::map<std::string, long>{};
    const auto started = Clock::now();
    const bool peak_reset = reset_peak();
    const long rss_before = status_kib("VmRSS");
    b.evaluate(Side::Peer, "benchBig('/big')");
    const json done = b.wait_for(Side::Peer, "big", std::chrono::seconds(60));
    if (peak_reset) engine_growth.push_back((status_kib("VmHWM") - rss_before) / 1024.0);
    if (b.settings.profile && rep == 0) print_busy_threads("engine-only 64 MiB", ticks, ms_since(started) / 1000);
    if (done.value("bytes", 0.0) != double(BIG_BODY) || !done.value("ok", false)) die("engine-only 64 MiB wrong");
    engine_rate.push_back(BIG_BODY / 1048576.0 / (done.value("ms", 0.0) / 1000.0));
  }
  // Swapping with an empty string gives the memory back at once, where clear() would keep the
  // capacity. It comes after the last report, when the page has the whole body.
  std::string{}.swap(b.big_pattern);

  Row agent{"64 MiB: agent alone, perform() from C++", "MiB/s", stats_of(agent_rate), peer};
  agent.ratio = agent.ours.median / agent.peer.median;
  attribution.push_back(agent);
  Row engine{"64 MiB: engine alone, custom scheme from RAM", "MiB/s", stats_of(engine_rate), peer};
  engine.ratio = engine.ours.median / engine.peer.median;
  engine.note = "a memory stream handed to finish_with_response at once, as the platform does, no server";
  attribution.push_back(engine);
  Row memory{"64 MiB: agent alone, peak RSS growth", "MiB", stats_of(agent_growth), {}, false};
  memory.ratio = memory.ours.median / (BIG_BODY / 1048576.0);
  attribution.push_back(memory);
  Row engine_memory{"64 MiB: engine alone, peak RSS growth", "MiB", stats_of(engine_growth), {}, false};
  engine_memory.ratio = engine_memory.ours.median / (BIG_BODY / 1048576.0);
  engine_memory.note = "the body itself was in memory before (not counted): what WebKit's UI-process side adds";
  attribution.push_back(engine_memory);
}

// 3. Many small resources asked for at once from the page: every one must come back.
void many_figures(Bench& b, std::vector<Row>& rows) {
  std::vector<double> ms[2];
  int good[2] = {}, asked[2] = {};
  // Static, so the run number in the addresses goes on rising even across calls and no address is
  // asked for twice.
  static int run = 0;
  for (int rep = 0; rep < b.settings.many_reps; ++rep) {
    const Side first = rep % 2 ? Side::Peer : Side::Ours;
    // The side that goes first changes with each repetition, as in the page test, so that slow
    // drift does not favour one of them.
    for (Side s : {first, first == Side::Ours ? Side::Peer : Side::Ours}) {
      b.raise(s);
      b.idle_for(100);
      b.evaluate(s, "benchMany(" + std::to_string(b.settings.many) + "," + std::to_string(++run) + ")");
      const json done = b.wait_for(s, "many", std::chrono::seconds(60));
      const int i = static_cast<int>(s);
      ms[i].push_back(done.value("ms", 0.0));
      good[i] += done.value("good", 0);
      // With the defaults each side is asked for 3 times 1000, so 3000 answers are needed.
      asked[i] += b.settings.many;
    }
  }
  const std::string n = std::to_string(b.settings.many);
  Row row{n + " small resources requested at once", "ms", stats_of(ms[0]), stats_of(ms[1])};
  row.ratio = row.ours.median / row.peer.median;
  row.goal = "all answered (time reported)";
  // Only our side decides the verdict. The ratio is shown but not judged, and the peer's count
  // appears in the note.
  row.met = good[0] == asked[0];
  row.verdict = *row.met ? "goal" : "MISS";
  row.note = "fetch() of " + n + " distinct /api/ping addresses at once, " + std::to_string(b.settings.many_reps) +
             " runs; answered 200 \"pong\": ours " + std::to_string(good[0]) + " of " + std::to_string(asked[0]) +
             ", peer " + std::to_string(good[1]) + " of " + std::to_string(asked[1]);
  rows.push_back(row);
}

// Common result of the three drivers below, so their rows can be compared. agent_thread_per_call
// leaves latency unset and returns its per-call times through a parameter.
struct RoundTrips {
  Stats latency;               // ms per call, over batch means
  std::vector<double> rates;   // calls/s, one per 64-in-flight run
  int bad = 0;
  Stats rate() const { return stats_of(rates); }
};

// Runs the sequential batches and then the parallel ones on the tools page already loaded on that
// side; "bridge" works only on ours. Wrong answers are counted and warned about but do not stop
// the run.
RoundTrips round_trips(Bench& b, Side s, const std::string& kind) {
  RoundTrips out;
  const Settings& st = b.settings;
  b.raise(s);
  b.idle_for(100);
  b.evaluate(s, "benchSeq('" + kind + "'," + std::to_string(st.seq_batches) + "," + std::to_string(st.seq_per_batch) + ")");
  const json seq = b.wait_for(s, "seq", std::chrono::seconds(60));
  out.latency = stats_of(seq.value("perCall", std::vector<double>{}));
  out.bad += seq.value("bad", 0);
  for (int run = 0; run < st.par_reps; ++run) {
  const bool profile = st.profile && run == 0;
  const auto ticks = profile ? thread_ticks() : std::map<std::string, long>{};
  // Traces one run only, the first, and only for bridge calls; the server's flag makes it note
  // arrivals for the same calls.
  if (profile && s == Side::Ours && kind == "bridge") {
    g_trace.clear();
    if (b.fast) b.fast->tracing = true;
  }
  const auto started = Clock::now();
  b.evaluate(s, "benchPar('" + kind + "'," + std::to_string(st.par_calls) + "," + std::to_string(st.inflight) + "," +
                    std::to_string(st.par_ms) + ")");
  const json par = b.wait_for(s, "par", std::chrono::seconds(60));
  // Still on only if this run switched it on above. It goes off before printing, so later calls do
  // not mix into the lists.
  if (g_trace.on) {
    g_trace.on = false;
    if (b.fast) b.fast->tracing = false;
    // Percentile by position in a sorted copy: with 10 values, 0.5 picks index 5 and 0.9 index 9.
    // The min keeps the index inside the list, and an empty list gives 0.
    auto p = [](std::vector<double> v, double q) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v[std::min(v.size() - 1, std::size_t(q * v.size()))];
    };
    std::printf("  bridge trace, %zu calls: page message -> worker start: median %.3f ms p90 %.3f; worker start -> "
                "reply script: median %.3f ms p90 %.3f; gap between page messages: median %.3f ms p90 %.3f\n",
                g_trace.worker_to_reply.size(), p(g_trace.to_worker, 0.5), p(g_trace.to_worker, 0.9),
                p(g_trace.worker_to_reply, 0.5), p(g_trace.worker_to_reply, 0.9), p(g_trace.between_messages, 0.5),
                p(g_trace.between_messages, 0.9));
    if (!g_trace.to_server.empty())
      std::printf("  bridge trace, %zu calls seen by the C++ server: worker start -> request at the server: median "
                  "%.3f ms p90 %.3f p99 %.3f; request at the server -> reply script: median %.3f ms p90 %.3f p99 %.3f\n",
                  g_trace.to_server.size(), p(g_trace.to_server, 0.5), p(g_trace.to_server, 0.9),
                  p(g_trace.to_server, 0.99), p(g_trace.server_to_reply, 0.5), p(g_trace.server_to_reply, 0.9),
                  p(g_trace.server_to_reply, 0.99));
  }
  if (profile)
    print_busy_threads((std::string(side_name(s)) + " " + kind + " 64 in flight, port " + std::to_string(b.peer_port)).c_str(),
                       ticks, ms_since(started) / 1000);
  // Divides by the time the page measured and not by par_ms, since calls in flight at the limit
  // are still waited for: 12000 calls in 2000 ms make 6000 calls/s. The default of 1 ms avoids
  // dividing by zero if the field is missing.
  out.rates.push_back(par.value("done", 0) / (par.value("ms", 1.0) / 1000.0));
  out.bad += par.value("bad", 0);
  }
  if (out.bad) std::printf("  warning: %s %s: %d calls without 200 \"pong\"\n", side_name(s), kind.c_str(), out.bad);
  return out;
}

// The agent alone from C++ threads: what the server and the agent can do without
// any web view, to tell the engine's share of a miss from ours and the server's.
RoundTrips agent_only(Bench& b, std::uint16_t port) {
  RoundTrips out;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/ping";
  // A call counts as good only with status 200 and the exact body "pong", the same test the page
  // applies, so the error counts mean the same in all drivers.
  auto call = [&](int key) {
    HttpRequest request;
    request.url = url + "?k=" + std::to_string(key);
    auto response = perform(*b.state->agent, request);
    return response && response->status == 200 && response->body && *response->body == "pong";
  };
  std::vector<double> per_call;
  int key = 0;
  // The calls run on the UI thread itself, so the loop and both views stand still until this
  // function returns.
  for (int batch = 0; batch < b.settings.seq_batches; ++batch) {
    const auto start = Clock::now();
    for (int i = 0; i < b.settings.seq_per_batch; ++i)
      if (!call(++key)) ++out.bad;
    per_call.push_back(ms_since(start) / b.settings.seq_per_batch);
  }
  out.latency = stats_of(per_call);

  for (int run = 0; run < b.settings.par_reps; ++run) {
    // "started" hands out call numbers and may pass the limit by one per thread; "done" counts the
    // calls really made, and the rate uses that one.
    std::atomic<int> started{0}, done{0}, bad{0};
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(b.settings.par_ms);
    std::vector<std::thread> workers;
    for (int w = 0; w < b.settings.inflight; ++w)
      workers.emplace_back([&] {
        // Each thread takes its next number only when its last call has ended, so as many calls
        // are in flight as there are threads. A thread leaves when the numbers or the time run
        // out.
        for (int n; (n = started.fetch_add(1)) < b.settings.par_calls && Clock::now() < deadline;) {
          if (!call(100000 + n)) ++bad;
          ++done;
        }
      });
    // Joining first means the counters are final when they are read, and the time includes the
    // last calls.
    for (auto& t : workers) t.join();
    out.rates.push_back(done.load() / (ms_since(start) / 1000.0));
    out.bad += bad.load();
  }
  return out;
}

// As the bridge drives the agent, without the web view: a detached thread per call
// (start_http_request's way), 64 calls in flight, the next started as one ends.
RoundTrips agent_thread_per_call(Bench& b, std::uint16_t port, std::vector<double>& latencies) {
  // Held through a shared_ptr by this function and by each worker. The wait at the end has a
  // limit, so a detached worker may outlive the run and still needs somewhere to write.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0, done = 0, bad = 0;
    std::vector<double> latencies, thread_starts;
  };
  RoundTrips out;
  for (int run = 0; run < b.settings.par_reps; ++run) {
  auto shared = std::make_shared<Shared>();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/ping?k=";
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(b.settings.par_ms);
  int started = 0;
  while (started < b.settings.par_calls && Clock::now() < deadline) {
    {
      // Waits for a free place and takes it in the same locked step, so no more than "inflight"
      // workers exist at once.
      std::unique_lock lock(shared->mutex);
      shared->changed.wait(lock, [&] { return shared->in_flight < b.settings.inflight; });
      ++shared->in_flight;
    }
    ++started;
    // The key ranges of the runs do not meet: run 0 uses 200001 to 400000 at most and run 1 starts
    // at 400001, because par_calls is capped at 200000. The worker owns copies of the agent and
    // the shared state.
    auto worker = spawn_detached([agent = b.state->agent, shared,
                                  target = url + std::to_string(200000 * (run + 1) + started), spawned = Clock::now()] {
      const auto begun = Clock::now();
      HttpRequest request;
      request.url = target;
      auto response = perform(*agent, request);
      const bool good = response && response->status == 200 && response->body && *response->body == "pong";
      // Locked only after the answer is in, so requests overlap freely and the lock covers just
      // the bookkeeping.
      std::lock_guard lock(shared->mutex);
      shared->latencies.push_back(ms_since(begun));
      shared->thread_starts.push_back(std::chrono::duration<double, std::milli>(begun - spawned).count());
      --shared->in_flight;
      ++shared->done;
      if (!good) ++shared->bad;
      shared->changed.notify_all();
    });
    // The place taken above would never be given back if no thread started, so the run cannot
    // simply go on.
    if (!worker) die(worker.error());
  }
  std::unique_lock lock(shared->mutex);
  // Waits for the calls still in flight so that they count in the rate, but at most 30 s. The lock
  // stays held from here on, which protects the reads below from a late worker.
  shared->changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared->in_flight == 0; });
  out.rates.push_back(shared->done / (ms_since(start) / 1000.0));
  out.bad += shared->bad;
  latencies.insert(latencies.end(), shared->latencies.begin(), shared->latencies.end());
  if (b.settings.profile && run == 0) {
    auto& v = shared->thread_starts;
    std::sort(v.begin(), v.end());
    if (!v.empty())
      std::printf("  thread per call: spawn -> running median %.3f ms, p90 %.3f, p99 %.3f\n", v[v.size() / 2],
                  v[v.size() * 9 / 10], v[v.size() * 99 / 100]);
  }
  }
  return out;
}

struct BridgeRun {
  RoundTrips bridge, direct, proxied, agent, spawned;
  std::vector<double> spawned_latencies;
  long handshakes_bridge = 0, handshakes_direct = 0, handshakes_spawned = 0, handshakes_agent = 0;
};

// Bridge and proxied fetch() on our side, fetch() on the peer's, and the agent alone,
// all to the server that `handshakes` counts for.
BridgeRun bridge_run(Bench& b, std::uint16_t port, const std::function<long()>& handshakes) {
  // The two servers count handshakes in different ways, hence the function. Each part is charged
  // with the difference between the readings on either side of it.
  BridgeRun run;
  const long h0 = handshakes();
  run.bridge = round_trips(b, Side::Ours, "bridge");
  const long h1 = handshakes();
  run.direct = round_trips(b, Side::Peer, "fetch");
  run.handshakes_bridge = h1 - h0;
  run.handshakes_direct = handshakes() - h1;
  run.proxied = round_trips(b, Side::Ours, "fetch");
  // A fresh reading is needed because the proxied fetches before it may have opened connections of
  // their own, and those are not reported.
  const long h_agent = handshakes();
  run.agent = agent_only(b, port);
  const long h2 = handshakes();
  run.handshakes_agent = h2 - h_agent;
  run.spawned = agent_thread_per_call(b, port, run.spawned_latencies);
  run.handshakes_spawned = handshakes() - h2;
  return run;
}

void bridge_rows(const BridgeRun& r, const std::string& server, std::vector<Row>& rows, bool official,
                 const Settings& st) {
  // Simulator rows keep their plain names, as they carry the goals; the others name their server
  // so the two sets can be told apart.
  const std::string suffix = official ? "" : " [" + server + "]";
  Row latency{"bridge round trip, sequential" + suffix, "ms", r.bridge.latency, r.direct.latency};
  latency.ratio = latency.ours.median / latency.peer.median;
  if (official) {
    latency.goal = "<= 1.2x";
    latency.verdict = verdict_at_most(latency.ratio, 1.2);
    latency.note = "per-call means of " + std::to_string(st.seq_batches) + " batches of " +
                   std::to_string(st.seq_per_batch) + " sequential calls (the page clock steps by 1 ms)";
  }
  rows.push_back(latency);

  Row rate{"bridge calls/s, 64 in flight" + suffix, "calls/s", r.bridge.rate(), r.direct.rate()};
  rate.ratio = rate.ours.median / rate.peer.median;
  // The goal text is set for both servers, but run_all passes only the simulator's list to
  // print_bench_rows, so the other one is judged in the printed table alone.
  rate.goal = ">= 5000 calls/s";
  rate.verdict = verdict_at_least(rate.ours.median, 5000);
  rate.bound = 5000;
  rate.note = std::to_string(st.par_reps) + " runs of up to " + std::to_string(st.par_calls) + " calls or " +
              std::to_string(st.par_ms) + " ms; new TLS connections: bridge " + std::to_string(r.handshakes_bridge) + ", peer fetch " +
              std::to_string(r.handshakes_direct);
  rows.push_back(rate);

  const std::string tag = official ? "" : " [" + server + "]";
  // From here on each row is set against the peer's direct fetch() to the same server, so the
  // ratios of the different paths can be compared with one another.
  Row proxied_seq{"fetch() via our proxy, sequential" + tag, "ms", r.proxied.latency, r.direct.latency};
  proxied_seq.ratio = proxied_seq.ours.median / proxied_seq.peer.median;
  Row proxied_par{"fetch() via our proxy, 64 in flight" + tag, "calls/s", r.proxied.rate(), r.direct.rate()};
  proxied_par.ratio = proxied_par.ours.median / proxied_par.peer.median;
  Row agent_seq{"agent alone (C++), sequential" + tag, "ms", r.agent.latency, r.direct.latency};
  agent_seq.ratio = agent_seq.ours.median / agent_seq.peer.median;
  Row agent_par{"agent alone (C++), 64 threads" + tag, "calls/s", r.agent.rate(), r.direct.rate()};
  agent_par.ratio = agent_par.ours.median / agent_par.peer.median;
  agent_par.note = "new TLS connections (sequential and 64 threads) " + std::to_string(r.handshakes_agent);
  Row spawned{"agent, new thread per call, 64 in flight" + tag, "calls/s", r.spawned.rate(), r.direct.rate()};
  spawned.ratio = spawned.ours.median / spawned.peer.median;
  {
    std::vector<double> v = r.spawned_latencies;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(q * v.size()))]; };
    spawned.note = "per call " + fmt(at(0.5), 2) + " ms median, " + fmt(at(0.9), 2) + " ms p90, " + fmt(at(0.99), 2) +
                   " ms p99; new TLS connections " + std::to_string(r.handshakes_spawned);
  }
  for (Row* row : {&proxied_seq, &proxied_par, &agent_seq, &agent_par, &spawned}) {
    // In the simulator's table these sit among goal rows, so they are marked as information.
    if (official) row->figure = "  info: " + row->figure;
    rows.push_back(*row);
  }
}

// Started as an idle source and does not return: the whole benchmark runs nested inside the event
// loop, and the process ends at the bottom of this function.
gboolean run_all(gpointer) {
  Bench& b = *g_bench;
  // Must come before the first idle_for or wait_for, whose blocking turns of the loop rely on it
  // to look at the time.
  g_timeout_add(20, keep_waking, nullptr);
  b.idle_for(500);

  std::vector<Row> rows, attribution;
  const auto start = Clock::now();
  std::printf("WebKitGTK %u.%u.%u, %ld online CPUs\n", webkit_get_major_version(), webkit_get_minor_version(),
              webkit_get_micro_version(), ::sysconf(_SC_NPROCESSORS_ONLN));
  const auto wants = [&](const char* part) { return b.settings.only.empty() || b.settings.only == part; };
  // Comes before any navigation, because the peer's origin is built from the port set here.
  b.use_server(b.server->port);
  if (wants("page")) page_figures(b, rows);
  // The big, many and bridge parts all call functions of this page, and the page test leaves other
  // documents in both views, so the tools are loaded after it.
  load_tools(b, Side::Ours);
  load_tools(b, Side::Peer);
  Stats big_peer;
  if (wants("big")) {
    big_body_figures(b, rows);
    // big_body_figures adds the throughput row and then the memory row, so the throughput is
    // second from the end. Its peer side is kept for the attribution rows.
    big_peer = rows[rows.size() - 2].peer;
  }
  if (wants("many")) many_figures(b, rows);
  if (wants("bridge")) {
    const BridgeRun simulated = bridge_run(b, b.server->port, [&] { return long(b.handshakes()); });
    bridge_rows(simulated, "simulator", rows, true, b.settings);
  }

  // The same round trips against a server that is not the bottleneck.
  if (b.settings.attribution && (wants("bridge") || wants("fast"))) {
    // The child publishes its port through shared memory once it is listening; until then it reads
    // 0.
    const auto ready_by = Clock::now() + std::chrono::seconds(5);
    while (b.fast->port.load() == 0 && Clock::now() < ready_by) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (b.fast->port.load() <= 0) die("the C++ server did not start");
    b.use_server(b.fast_port());
    // Served by the C++ server, which was given the page at the fork. The reload also restarts the
    // page's counters, so bridge ids and "?k=" keys begin together again.
    load_tools(b, Side::Ours, "olvio://localhost/ferramentas");
    load_tools(b, Side::Peer, b.origin(Side::Peer) + "/ferramentas");
    // Its counters are copied every 5 ms.
    const BridgeRun fast = bridge_run(b, b.fast_port(), [&] {
      // Three copying periods, so the total read next includes the connections of the run that has
      // just ended.
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      return b.fast->handshakes.load();
    });
    bridge_rows(fast, "C++ server", attribution, false, b.settings);
    b.use_server(b.server->port);
  }
  if (b.settings.attribution && wants("big")) big_body_attribution(b, attribution, big_peer);

  std::printf("\nwall time %.1f s\n", ms_since(start) / 1000.0);
  print_table(rows);
  if (!attribution.empty()) {
    std::printf("\nattribution (not goals): the agent alone, the engine alone, and a C++ server in place of the "
                "Python simulator");
    print_table(attribution);
  }
  // Printed last and only from the goal list; the attribution rows do not go through here.
  print_bench_rows(rows);

  clean_up();
  std::fflush(stdout);
  std::_Exit(0);  // workers are detached, as in the client
}

Settings parse_settings(int argc, char** argv) {
  Settings s;
  // Options apply from left to right, so "--quick --reps 20" makes 20 loads while "--reps 20
  // --quick" makes 3.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> int {
      if (i + 1 >= argc) die("missing value after " + arg);
      // Moves on to the next argument, so the main loop does not see the value as an option. atoi
      // gives 0 for text that is no number, so the check below refuses words as well as zero and
      // negative values.
      const int v = std::atoi(argv[++i]);
      if (v <= 0) die("bad value for " + arg);
      return v;
    };
    // Values above the cap are lowered without a message: "--reps 500" runs 50.
    if (arg == "--reps") s.reps = std::min(value(), 50);
    else if (arg == "--big-reps") s.big_reps = std::min(value(), 10);
    else if (arg == "--par-calls") s.par_calls = std::min(value(), 200000);
    else if (arg == "--par-ms") s.par_ms = std::min(value(), 20000);
    else if (arg == "--par-reps") s.par_reps = std::min(value(), 10);
    else if (arg == "--profile") s.profile = true;
    else if (arg == "--many") s.many = std::min(value(), 5000);
    else if (arg == "--quick") {
      // Fewer repetitions and no attribution rows: the goal rows in about a third of the time.
      s.reps = 3, s.big_reps = 2, s.par_reps = 2, s.many_reps = 2, s.seq_batches = 20;
      s.attribution = false;
    }
    else if (arg == "--only" && i + 1 < argc) s.only = argv[++i];
    else die("usage: olvio_proxy_bench [--reps N] [--big-reps N] [--par-calls N] [--par-ms MS] [--par-reps N] [--many N] [--quick] [--profile] [--only page|big|many|bridge|fast]");
  }
  return s;
}

}  // namespace

// The order of the steps matters: fork first, then threads, then the environment, and only then
// GTK and WebKit, which read that environment when they start.
int main(int argc, char** argv) {
  Bench bench;
  // The callbacks reach the benchmark through this pointer, so it is set before any of them can
  // run.
  g_bench = &bench;
  bench.settings = parse_settings(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  bench.pki = test_pki();
  if (!bench.pki) die("test PKI");
  // The parent is registered, so the PKI folder goes together with the folder around it.
  g_folders.push_back(bench.pki->folder.parent_path());
  // Before this process has any thread: fork() copies only the calling one.
  bench.fast = bench::fork_fast_server(bench.pki->server_cert("valid"), bench.pki->server_key("valid"), tools_page(),
                                       std::chrono::duration_cast<std::chrono::seconds>(RUN_LIMIT) + std::chrono::seconds(10));
  if (!bench.fast) die("fork of the C++ server");
  // From here on clean_up ends this child too, including when a later step of main fails.
  g_fast_pid = bench.fast->pid;
  // Called while the process still has one thread, as libcurl's global setup asks for.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::thread([] {
    // A thread of its own, because the limits in wait_for do not work while the UI thread is busy,
    // for instance in agent_only. It calls die() even if the loop is stuck.
    std::this_thread::sleep_for(RUN_LIMIT);
    die("time limit reached");
  }).detach();

  // WebKit's data and cache folders of our own, never the user's.
  char folder[] = "/tmp/olvio-bench-XXXXXX";
  // mkdtemp writes the final name into the array, so this has to be a writable buffer.
  if (!::mkdtemp(folder)) die("mkdtemp");
  bench.home = folder;
  g_folders.push_back(bench.home);
  // Set before init_ui, since GLib remembers these folders after first use and would keep the
  // user's own.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    const auto dir = bench.home / name;
    std::filesystem::create_directories(dir);
    // Owner-only access, mode 0700, is what the XDG rules ask of the runtime folder.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    ::setenv(name, dir.c_str(), 1);
  }
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // Nothing to keep between runs, and nothing written into a folder removed at the end.
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);

  bench.server = start_simulator(*bench.pki);
  if (!bench.server) die("simulator");
  g_server_pid = bench.server->child.pid();
  g_folders.push_back(bench.server->dir.path);

  // As main.cpp builds it, on the test CA; the organisation is known already, so the
  // Verifier never writes a cliente.json.
  ClientTrust trust = client_trust(bench.pki->ca_der, bench.pki->org());
  if (!trust.tls) die("create_local_tls_config");
  if (auto ui = platform::init_ui(); !ui) die("init_ui: " + ui.error());
  auto agent = create_server_agent(trust.tls);
  if (!agent) die("create_server_agent: " + agent.error());
  // One queue for the proxy, the waker and run_event_loop. With different ones, replies would be
  // posted where the loop does not look.
  auto queue = std::make_shared<EventQueue>();
  queue->set_waker(platform::make_ui_waker(queue));
  auto state = std::make_shared<AppState>();
  state->config = trust.config;
  state->tls_config = trust.tls;
  state->agent = *agent;
  state->proxy->set(EventProxy{queue});
  state->server_address->set(ServerAddress{{127, 0, 0, 1}, bench.server->port});
  *state->connected = true;
  bench.state = state;
  const std::shared_ptr<BridgeState> page = bridge_state(*state);

  auto window = platform::create_window({});
  if (!window) die("create_window: " + window.error());

  IpcServices services;
  // The benchmark uses only the HTTP service; the others are empty functions, so that a message
  // asking for one has something to call and no effect.
  services.start_discovery = [](std::optional<Ipv4>) {};
  services.start_http = [page](IpcHttp message) {
    // Noted just before the request is handed on, so the time up to the reply includes starting
    // the worker's thread.
    if (g_trace.on) g_trace.started[message.id] = Clock::now();
    start_http_request(page, std::move(message));
  };
  services.speak = [](const std::string&) {};
  services.save_download = [](const std::string&, const std::string&, const std::string&) {};
  services.show_toast = [](const std::string&) {};
  services.open_uri = [](const std::string&) {};

  std::string bridge(assets::BRIDGE_SCRIPT);
  // The search goes on 4 characters further, the length of "true", so the text just put in is not
  // searched again.
  for (std::size_t at = bridge.find("SPEAK"); at != std::string::npos; at = bridge.find("SPEAK", at + 4))
    bridge.replace(at, 5, "true");

  platform::WebViewOptions options;
  options.first_address = "olvio://localhost/api/ping";
  apply_window_rules(options);
  options.bridge_script = bridge;
  options.on_message = [page, services](std::string text) {
    // The bench's own reports; everything else goes where the client sends it.
    if (text.starts_with("{\"bench\"")) {
      // The prefix test works because each report from the pages has "bench" as its first key and
      // JSON.stringify keeps the order of the keys. A new report must do the same or it would go
      // to the client's parser.
      json message = json::parse(text, nullptr, false);
      if (message.is_object()) g_bench->inbox[0].push_back(std::move(message));
      return;
    }
    auto message = parse_ipc_message(text);
    if (!message) return;
    if (g_trace.on) {
      if (const auto* http = std::get_if<IpcHttp>(&*message)) {
        // The time is taken before dispatching, so the gap between messages and the wait for the
        // worker both start from arrival.
        const auto now = Clock::now();
        if (g_trace.last_message != Clock::time_point{})
          g_trace.between_messages.push_back(std::chrono::duration<double, std::milli>(now - g_trace.last_message).count());
        g_trace.last_message = now;
        g_trace.received[http->id] = now;
      }
    }
    // The message is moved from here, so the trace, which points into it, has to come first.
    dispatch_ipc(page, std::move(*message), services);
  };
  options.on_app_request = [page](std::string uri, Responder respond) {
    handle_app_request(page, std::move(uri), std::move(respond));
  };
  options.on_runtime_failure = [](std::string error) { die("web process: " + error); };
  if (auto created = platform::create_webview(**window, std::move(options)); !created) die(created.error());
  // The benchmark's own scripts go through this port and not through the wrapped one of the
  // handler below, so they do not pass the reply trace.
  bench.ours = platform::make_ui_port(**window);

  create_peer_view(bench);

  // Runs only once run_event_loop turns, which is what places the benchmark inside the loop that
  // drains bridge replies.
  g_idle_add(run_all, nullptr);
  EventHandler handler{platform::make_ui_port(**window), std::nullopt, true};
  // The capture copies the old function before the new one is assigned, so the wrapper calls the
  // original and not itself.
  handler.ui.evaluate_script = [evaluate = handler.ui.evaluate_script](const std::string& script) {
    if (g_trace.on) {
      const auto now = Clock::now();
      const std::int64_t id = reply_id(script);
      // Replies to calls that came in before the trace was switched on have no entry and are left
      // out.
      if (auto it = g_trace.received.find(id); it != g_trace.received.end())
        g_trace.to_worker.push_back(std::chrono::duration<double, std::milli>(g_trace.started[id] - it->second).count());
      if (auto it = g_trace.started.find(id); it != g_trace.started.end()) {
        g_trace.worker_to_reply.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        const auto* fast = g_bench->fast;
        // The C++ server stores arrivals by the "k" of the request, which equals the bridge id
        // during these runs. Ids beyond the table, or calls not seen, give 0 and are left out.
        const std::int64_t ns = fast && id >= 0 && std::size_t(id) < fast->TRACE_SLOTS ? fast->arrived[id].load() : 0;
        // Arrival times count only while the calls really go to that server.
        if (g_bench->peer_port == g_bench->fast_port() && ns > 0) {
          // On Linux the steady clock is the same for all processes, so the child's time can be
          // compared with ours directly.
          const Clock::time_point at{std::chrono::nanoseconds(ns)};
          g_trace.to_server.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
          g_trace.server_to_reply.push_back(std::chrono::duration<double, std::milli>(now - at).count());
        }
      }
    }
    // Runs whether or not the trace is on, and after the time was taken, so the script's own cost
    // is not part of the figure.
    evaluate(script);
  };
  platform::run_event_loop(**window, loop_handler(std::move(handler)), queue);
  // run_all normally ends the process from inside the loop; getting here means the loop stopped
  // early, and the exit code has to show it.
  die("the loop ended before the benchmark");
}

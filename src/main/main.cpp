// Start-up: answers "--versao", then builds everything the running client shares,
// in a fixed order, and hands the main thread to the UI loop.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "atualizacao/update.hpp"
#include "config/config.hpp"
#include "discovery/discovery.hpp"
#include "janela/app_origin.hpp"
#include "janela/app_request.hpp"
#include "janela/desktop.hpp"
#include "janela/http_bridge.hpp"
#include "janela/icon.hpp"
#include "janela/ipc.hpp"
#include "janela/navigation.hpp"
#include "janela/script.hpp"
#include "janela/worker_reports.hpp"
#include "main/app_state.hpp"
#include "base/assets.hpp"
#include "base/build_settings.hpp"
#include "main/command_line.hpp"
#include "main/event_handler.hpp"
#include "main/runtime_prompt.hpp"
#include "base/threads.hpp"
#include "platform/command_line.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "platform/ui.hpp"
#include "tls/agent.hpp"
#include "base/base64.hpp"
#include "tls/tls_config.hpp"

namespace {

using namespace olvio;

// For start-up steps the client cannot run without: the message goes to standard error and the
// status is 1.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "olvio-garcom: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Workers are never joined, so the process ends here rather than through static
// destructors that running threads might still use.
[[noreturn]] void end_process(int status) {
  // _Exit need not flush stdio buffers, so text still held in them could be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

std::string bridge_script_for_this_platform() {
  std::string script(assets::BRIDGE_SCRIPT);
  // The bridge offers speak() only where speech programs exist.
  const std::string_view speech = SPEECH_AVAILABLE ? "true" : "false";
  // The search resumes after the inserted text: with "SPEAK" found at 10 and "true" put in its
  // place, it goes on from 14. Every occurrence is replaced, even one inside a longer word.
  for (std::size_t at = script.find("SPEAK"); at != std::string::npos; at = script.find("SPEAK", at + speech.size()))
    script.replace(at, 5, speech);
  return script;
}

// What page messages reach: the neutral code's services, and the UI library's
// desktop services as hooks.
IpcServices ipc_services(const AppState& state, const std::shared_ptr<BridgeState>& bridge) {
  IpcServices services;
  services.start_discovery = [discovery = discovery_state(state)](std::optional<Ipv4> manual) {
    start_discovery(discovery, manual);
  };
  services.start_http = [bridge](IpcHttp message) { start_http_request(bridge, std::move(message)); };
  services.speak = speak_text;
  const SaveServices save{[](const std::string& text) { platform::show_toast(text); },
                          platform::open_file_with_default_for_type};
  services.save_download = [save](const std::string& name, const std::string& mime, const std::string& data) {
    save_download(name, mime, data, save);
  };
  services.show_toast = [](const std::string& text) { platform::show_toast(text); };
  services.open_uri = [](const std::string& uri) { platform::open_with_default_handler(uri); };
  return services;
}

void prompt_for_runtime(std::string_view error) {
  show_runtime_prompt(error, PromptServices{platform::ask_yes_no, platform::open_with_default_handler});
}

// At start-up a thread that cannot start is a failure of the machine: fatal.
template <class F>
void start_or_die(F&& body) {
  if (auto started = spawn_detached(std::forward<F>(body)); !started) fatal(started.error());
}

void start_poll_ticks(EventProxy proxy) {
  start_or_die([proxy = std::move(proxy)] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      // A failed send is the only way out of this loop; otherwise the thread runs until the
      // process ends.
      if (!proxy.send(Script{std::string(POLL_TICK_SCRIPT)})) return;
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before any DLL is loaded by name: the system DLLs the executable delay-loads, and
  // whatever the libraries load, come from System32.
  if (!platform::restrict_dll_search()) fatal("SetDefaultDllDirectories");
  if (wants_version(platform::program_arguments(argc, argv))) return answer_version();
  platform::ignore_broken_pipes();
  platform::start_sockets();
  // Before curl's set-up, which would load OpenSSL's configuration (none on Windows).
  if (!platform::prepare_tls_library()) fatal("protocolos TLS (OPENSSL_init_crypto)");
  // Before any thread exists: libcurl's global set-up is not thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto exe_path = platform::executable_path();
  auto config = std::make_shared<Guarded<Config>>(load_config());

  auto ca_der = decode_embedded_pem(assets::EMBEDDED_CA_PEM);
  if (!ca_der) fatal("CA embutida inválida");
  auto tls_config = create_local_tls_config(std::move(*ca_der), config);
  if (!tls_config) fatal("protocolos TLS (" + tls_config.error() + ")");

  if (auto ui = platform::init_ui(); !ui) fatal("janela: " + ui.error());

  const bool dark = config->with_locked([](const Config& c) { return c.dark; });
  auto agent = create_server_agent(*tls_config);
  if (!agent) fatal("agente HTTPS: " + agent.error());

  auto queue = std::make_shared<EventQueue>();
  queue->set_waker(platform::make_ui_waker(queue));

  auto state = std::make_shared<AppState>();
  state->exe_path = exe_path;
  state->config = config;
  state->tls_config = *tls_config;
  state->agent = *agent;
  state->proxy->set(EventProxy{queue});
  const std::shared_ptr<BridgeState> bridge = bridge_state(*state);
  bridge->server_unreachable = [watch = watch_state(*state)] { watch_server(watch); };

  start_or_die([options = update_options(*state), hooks = update_hooks(bridge)] { update_loop(options, hooks); });

  auto window = platform::create_window({decode_rgba_png(assets::ICON_PNG), dark});
  if (!window) fatal("janela: " + window.error());

  const IpcServices services = ipc_services(*state, bridge);
  platform::WebViewOptions options;
  options.first_address = std::string(FIRST_ADDRESS);
  apply_window_rules(options);
  // The rules' verdict, and a note of each page the window goes to under the app
  // origin, so that its request is known for a page's.
  options.decide_navigation = [bridge](std::string_view uri) {
    const NavigationVerdict verdict = decide_navigation(uri);
    if (verdict == NavigationVerdict::Allow && uri.starts_with(APP_ORIGIN)) note_page_navigation(*bridge, uri);
    return verdict;
  };
  options.bridge_script = bridge_script_for_this_platform();
  options.dark = dark;
  options.on_message = [bridge, services](std::string text) {
    if (auto message = parse_ipc_message(text)) dispatch_ipc(bridge, std::move(*message), services);
  };
  options.on_app_request = [bridge](std::string uri, Responder respond) {
    handle_app_request(bridge, std::move(uri), std::move(respond));
  };
  options.on_runtime_failure = [](std::string error) {
    prompt_for_runtime(error);
    end_process(0);
  };
  if (auto created = platform::create_webview(**window, std::move(options)); !created) {
    prompt_for_runtime(created.error());
    end_process(0);
  }

  start_poll_ticks(state->proxy->copy());

  EventHandler handler{platform::make_ui_port(**window), exe_path, true};
  end_process(platform::run_event_loop(**window, loop_handler(std::move(handler)), queue));
}

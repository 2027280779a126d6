#include "janela/worker_reports.hpp"

#include <string>
#include <utility>

#include "janela/app_origin.hpp"
#include "janela/ipc.hpp"
#include "janela/script.hpp"

namespace olvio {

DiscoveryReporter discovery_reporter(const std::shared_ptr<BridgeState>& state) {
  DiscoveryReporter reporter;
  reporter.step = [state](const std::string& text) { post_to_ui(*state, Script{step_script(text)}); };
  reporter.failure = [state](const std::string& msg) { report_failure(*state, msg); };
  reporter.found = [state](const std::string& address) {
    post_to_ui(*state, Script{title_script("Conectando…") + ";" + step_script(address)});
    post_to_ui(*state, Navigate{std::string(APP_ORIGIN)});
  };
  return reporter;
}

WatchReporter watch_reporter(const std::shared_ptr<BridgeState>& state) {
  WatchReporter reporter;
  reporter.connection = [state](bool lost) {
    post_to_ui(*state, Script{connection_script(lost)});
  };
  reporter.back = [state](bool moved) {
    auto failed = state->failed_page->with_locked([](std::optional<std::string>& page) { return std::exchange(page, {}); });
    if (failed) post_to_ui(*state, Navigate{std::move(*failed)});
    else if (moved) post_to_ui(*state, Script{std::string(RELOAD_SCRIPT)});
  };
  return reporter;
}

UpdateHooks update_hooks(const std::shared_ptr<BridgeState>& state) {
  UpdateHooks hooks;
  // The notice lock is let go before posting: "loaded" takes the notice lock and then
  // the proxy's (README.md, "Threads and locks").
  hooks.notice = [state](const std::string& version, bool ready) {
    state->update_notice->set(UpdateNotice{version, ready});
    post_to_ui(*state, Script{update_script(version, ready)});
  };
  hooks.restart = [state] { post_to_ui(*state, Restart{}); };
  return hooks;
}

}  // namespace olvio

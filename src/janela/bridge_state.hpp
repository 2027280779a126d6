// BridgeState: what the window and its bridge share with the rest of the client, the
// pieces of AppState (src/main) they read and write. Each changeable piece is shared
// on its own and has its own mutex; AppState holds the very same pieces.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_event.hpp"
#include "base/guarded.hpp"
#include "base/ipv4.hpp"
#include "config/config.hpp"
#include "tls/agent.hpp"

namespace olvio {

struct UpdateNotice {
  std::string version;
  bool ready = false;
};

using SharedServerAddress = std::shared_ptr<Guarded<std::optional<ServerAddress>>>;

struct BridgeState {
  SharedConfig config;
  std::shared_ptr<ServerAgent> agent;
  std::shared_ptr<Guarded<EventProxy>> proxy = std::make_shared<Guarded<EventProxy>>();
  std::shared_ptr<Guarded<std::optional<UpdateNotice>>> update_notice =
      std::make_shared<Guarded<std::optional<UpdateNotice>>>();
  SharedServerAddress server_address = std::make_shared<Guarded<std::optional<ServerAddress>>>();
  // Set while the server's watch holds it lost: every page loaded meanwhile shows the banner.
  std::shared_ptr<Guarded<bool>> connection_lost = std::make_shared<Guarded<bool>>(false);
  // Top-level navigations allowed and not yet requested, without their fragments:
  // how a request for a page is told from one for a resource of it.
  std::shared_ptr<Guarded<std::vector<std::string>>> page_navigations =
      std::make_shared<Guarded<std::vector<std::string>>>();
  // The page the server could not be reached for; the window goes back to it once
  // the server answers again.
  std::shared_ptr<Guarded<std::optional<std::string>>> failed_page =
      std::make_shared<Guarded<std::optional<std::string>>>();
  // A request to the accepted server got no HTTP answer at all (the watch, src/main).
  std::function<void()> server_unreachable = [] {};
};

// Hands the event to the UI loop without waiting; dropped silently once the loop is gone.
void post_to_ui(const BridgeState& state, AppEvent event);

// UI thread: a navigation the window allowed, and whether a request is the page of one
// (it is taken off the list then). A frame's page counts too: the rules cannot tell them apart.
void note_page_navigation(BridgeState& state, std::string_view uri);
bool take_page_navigation(BridgeState& state, std::string_view uri);

// A failure of a request to the accepted server. unanswered: the request went out and
// the server gave no HTTP answer (not a request refused here).
struct FetchFailure {
  std::string text;
  bool unanswered = false;
};

// The request through the state's agent (which must be set); a request the server did
// not answer also calls server_unreachable. Any thread; blocking.
std::expected<HttpResponse, FetchFailure> perform_on_server(BridgeState& state, const HttpRequest& request);

}  // namespace olvio

// The custom-protocol handler: every request the webview makes under the app origin.
// "/__olvio/inicio" is the built-in loading page; every other path goes to the
// accepted server, or gets 503 while there is none. An address that is not the app
// origin's scheme and host (janela/app_origin.hpp: "olvio://localhost" on Linux,
// "https://olvio.localhost" on Windows) followed by a path gets 400 and never
// reaches the network. One worker per request (README.md, "Threads and locks").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "janela/bridge_state.hpp"
#include "platform/ui.hpp"

namespace olvio {

inline constexpr std::string_view NO_SERVER_BODY = "servidor local ainda nao encontrado";
inline constexpr std::string_view BAD_ADDRESS_BODY = "endereco fora da origem do app";

// Path and query exactly as received ("/" when there is none; the fragment is not
// part of it) of a hierarchical address of APP_SCHEME whose authority is exactly
// APP_HOST. Anything else (an opaque "olvio:@host:port/x", another host, a port or
// user name) gives nothing.
std::optional<std::string> request_path(std::string_view uri);

// Starts one worker for the request and returns at once. When no worker can start,
// the answer is 502 at once.
// A request for a page the window is navigating to (take_page_navigation) that the
// server does not answer gets the reconnecting page.
void handle_app_request(const std::shared_ptr<BridgeState>& state, std::string uri, Responder respond);

// The worker's answer for one address, and for one accepted path (blocking; no UI access).
// page: the address is a page the window navigates to, not a resource of one.
AppResponse serve_app_uri(BridgeState& state, std::string_view uri, bool page = false);
AppResponse serve_app_path(BridgeState& state, std::string_view path);

// 502 with our own page in the loading page's look, for a page the server did not
// answer; in the stored theme.
AppResponse reconnecting_page(const BridgeState& state);

}  // namespace olvio

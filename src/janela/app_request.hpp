// The custom-protocol handler: every request the webview makes under the app origin.
// "/__olvio/inicio" is the built-in loading page; every other path goes to the
// accepted server, or gets 503 while there is none.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/app_state.hpp"

namespace olvio {

struct AppResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One-shot; callable from any thread (the platform carries it to the UI thread).
using Responder = std::function<void(AppResponse)>;

inline constexpr std::string_view NO_SERVER_BODY = "servidor local ainda nao encontrado";

// Path and query exactly as received ("/" when there is none); the fragment is
// not part of it.
std::string request_path(std::string_view uri);

// Starts one worker for the request and returns at once.
void handle_app_request(const std::shared_ptr<AppState>& state, std::string uri, Responder respond);

// The worker's answer for one path (blocking; no UI access).
AppResponse serve_app_path(AppState& state, std::string_view path);

}  // namespace olvio

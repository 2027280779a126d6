// Fetching one app-origin path from the accepted server through the server agent.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "janela/app_request.hpp"

namespace olvio {

// GET https://{address}:{port}{path} with no body and no headers of our own; the
// server's status whatever it is, its first Content-Type and "Cache-Control: no-store";
// 502 with the failure's text when no HTTP response came back.
// A request the server did not answer also starts the server's watch.
AppResponse fetch_from_server(BridgeState& state, const ServerAddress& server, std::string_view path);

// The same, with a failure kept apart from the server's answers.
std::expected<AppResponse, FetchFailure> fetch_server_response(BridgeState& state, const ServerAddress& server,
                                                               std::string_view path);

}  // namespace olvio

// The WebView2 host's own decisions that need no WebView2 object: the request
// filter, how an AppResponse is written out for CreateWebResourceResponse, the
// document scripts, the keys and menu entries kept, the failure texts and the
// loader's signature. Plain text in, plain text out; webview.cpp applies them. What
// both webviews decide (navigations, page messages) is platform/webview_rules.hpp.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <optional>

#include "platform/signature.hpp"
#include "platform/ui.hpp"

namespace olvio::platform {

// The one filter for AddWebResourceRequestedFilter: every address under the origin
// ("https://olvio.localhost/" → "https://olvio.localhost/*").
std::string app_request_filter(std::string_view app_origin);

// The headers as CreateWebResourceResponse takes them: "Name: value" lines joined
// by CRLF, no trailing line break. A header whose name or value holds CR, LF or NUL
// is left out: it would add lines of its own.
std::string response_header_lines(const std::vector<std::pair<std::string, std::string>>& headers);

// RFC 9110's reason phrase for a status; for a code it does not name, the phrase of
// its class ("Client Error" for 4xx); "" outside 100–599.
std::string_view reason_phrase(int status);

// The document-creation scripts: window.ipc over chrome.webview, then the bridge.
// WebView2 runs such scripts in every frame; these run in the top document only, as
// the page-message channel is the top document's alone.
std::string ipc_channel_script();
std::string top_document_only(std::string_view script);

// A key the runtime would act on as a browser (reload, print, find, zoom, back and
// forward, developer tools, view source, save page), as AcceleratorKeyPressed
// reports it; the editing keys (Ctrl+C, X, V, A, Z, Y) and everything else are the
// page's. Only where AreBrowserAcceleratorKeysEnabled is missing.
struct KeyPress {
  unsigned virtual_key = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
};
bool is_browser_key(KeyPress key);

// A context-menu entry kept: the editing ones, by the runtime's unlocalised names.
bool is_editing_menu_item(std::string_view name);

// The text of a failure WebView2 reported through an HRESULT, as the runtime prompt
// shows it: "WebView2 error: {call}: 0x80070002 ({system_text})".
std::string webview2_error(std::string_view call, long hresult, std::string_view system_text);

// Why the loader DLL's signature does not let it be loaded, or nothing when it
// does: a valid signature by a certificate whose common name is signer, under one
// of Microsoft's roots when microsoft_root is asked for.
std::optional<std::string> loader_refusal(const SignatureCheck& check, std::string_view signer, bool microsoft_root);

}  // namespace olvio::platform

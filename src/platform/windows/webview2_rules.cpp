/*
 * Turns the host's data into the texts WebView2 takes and answers its yes-or-no questions about
 * keys, menu entries and the loader's signature. The functions share no state and need no order of
 * calls; each result depends on the arguments alone. The lists are closed: what they do not name
 * falls to a default, which for headers, keys and menu entries is a plain "keep", "not a browser
 * key" and "not an editing entry".
 */
#include "platform/windows/webview2_rules.hpp"

#include <variant>

#include "platform/windows/wide.hpp"

namespace olvio::platform {

// The star follows directly, so app_origin must bring its final slash; without it the filter would
// also match longer host names that begin with the same text.
std::string app_request_filter(std::string_view app_origin) { return std::string(app_origin) + "*"; }

std::string response_header_lines(const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto breaks_lines = [](std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  std::string lines;
  for (const auto& [name, value] : headers) {
    if (name.empty() || breaks_lines(name) || breaks_lines(value)) continue;
    // Tests the text so far, not the position, so a skipped first header leaves no leading break:
    // A=1, a B holding a line feed, and C=3 give "A: 1\r\nC: 3".
    if (!lines.empty()) lines += "\r\n";
    lines += name;
    lines += ": ";
    lines += value;
  }
  return lines;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: break;
  }
  // RFC 9110 §15: the first digit is the class, which a client must understand.
  switch (status / 100) {
    // Integer division picks the class: 418 gives 4 and "Client Error", while 99 gives 0 and 600
    // gives 6, both "".
    case 1: return "Informational";
    case 2: return "Successful";
    case 3: return "Redirection";
    case 4: return "Client Error";
    case 5: return "Server Error";
    default: return "";
  }
}

std::string ipc_channel_script() {
  // defineProperty leaves the property read-only and not configurable, and freeze does the same
  // for postMessage, so page code cannot swap either. The text has no frame check of its own;
  // top_document_only adds one.
  return "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: s=> "
         "window.chrome.webview.postMessage(s) }) });";
}

// Inside the block, the script's top-level let, const and class names stay local; what the page
// should see must be set on window.
std::string top_document_only(std::string_view script) {
  // The line break before the brace: a script ending in a // comment keeps its block.
  return "if (window.top === window) {\n" + std::string(script) + "\n}";
}

bool is_browser_key(KeyPress key) {
  // Virtual-key codes (winuser.h), written out: this file includes no Windows header.
  constexpr unsigned BACK_KEYS[] = {0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC};  // VK_BROWSER_*
  constexpr unsigned F3 = 0x72, F5 = 0x74, F7 = 0x76, F12 = 0x7B, LEFT = 0x25, RIGHT = 0x27, HOME = 0x24;
  constexpr unsigned PLUS = 0xBB, MINUS = 0xBD, ADD = 0x6B, SUBTRACT = 0x6D, ZERO = '0', NUMPAD_ZERO = 0x60;
  const unsigned vk = key.virtual_key;
  for (unsigned browser : BACK_KEYS)
    if (vk == browser) return true;
  // Tested before the modifiers, so Shift+F3 and Ctrl+F5 count as well.
  if (vk == F3 || vk == F5 || vk == F7 || vk == F12) return true;
  if (key.alt && !key.ctrl && (vk == LEFT || vk == RIGHT || vk == HOME)) return true;
  // Ctrl with Alt is how AltGr arrives, which types characters on many layouts, so it stays with
  // the page.
  if (!key.ctrl || key.alt) return false;
  switch (vk) {
    // Letter keys have their uppercase ASCII code as virtual-key code, whatever Shift is.
    case 'R': case 'P': case 'F': case 'G': case 'S': case 'U': case 'O': case 'H': case 'J': case 'D':
    case PLUS: case MINUS: case ADD: case SUBTRACT: case ZERO: case NUMPAD_ZERO: case F5:
      return true;
    case 'I': case 'C':
      return key.shift;  // developer tools; Ctrl+C alone copies
    default:
      return false;
  }
}

bool is_editing_menu_item(std::string_view name) {
  for (std::string_view kept : {"cut", "copy", "paste", "pasteAsPlainText", "selectAll", "undo", "redo"})
    if (name == kept) return true;
  return false;
}

std::string webview2_error(std::string_view call, long hresult, std::string_view system_text) {
  // hresult_text prints the signed value as unsigned: -2147024894 becomes 0x80070002.
  return "WebView2 error: " + std::string(call) + ": " + hresult_text(hresult, system_text);
}

std::optional<std::string> loader_refusal(const SignatureCheck& check, std::string_view signer, bool microsoft_root) {
  const std::string wanted = "\"" + std::string(signer) + "\"";
  if (std::holds_alternative<Unsigned>(check)) return "not signed (it must be signed by " + wanted + ")";
  if (const auto* invalid = std::get_if<Invalid>(&check)) return "its signature does not hold: " + invalid->reason;
  // std::get throws on another alternative, so the unsigned and invalid cases must have returned
  // by now.
  const Signer& by = std::get<Valid>(check).signer;
  if (by.common_name != signer) return "signed by \"" + by.common_name + "\", not by " + wanted;
  // Comes after the exact, case-sensitive name match, since a common name alone does not show who
  // issued the certificate.
  if (microsoft_root && !by.microsoft_root) return "signed by " + wanted + " under a root that is not Microsoft's";
  return std::nullopt;
}

}  // namespace olvio::platform

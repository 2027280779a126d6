#include "janela/script.hpp"

#include "base/text.hpp"

namespace olvio {

std::string json_literal(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (char c : valid) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative; compared without this cast they
    // would pass the test below 0x20 and be escaped as controls.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(LOWER_HEX_DIGITS[u >> 4]);
          out.push_back(LOWER_HEX_DIGITS[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// An absent value becomes a bare null and an empty string stays "", so the page can tell the two
// apart.
std::string json_literal_or_null(const std::optional<std::string>& text) {
  return text ? json_literal(*text) : std::string("null");
}

std::string step_script(std::string_view text) {
  return "window.__olvioStep&&__olvioStep(" + json_literal(text) + ")";
}

std::string title_script(std::string_view text) {
  return "window.__olvioTitle&&__olvioTitle(" + json_literal(text) + ")";
}

std::string fail_script(std::string_view msg, const std::optional<std::string>& last_ip,
                        std::string_view version, bool pinned) {
  return "window.__olvioFail&&__olvioFail(" + json_literal(msg) + "," + json_literal_or_null(last_ip) + "," +
         json_literal(version) + "," + (pinned ? "true" : "false") + ")";
}

std::string theme_script(bool dark) {
  return std::string("window.__olvioTheme&&__olvioTheme(") + (dark ? "true" : "false") + ")";
}

std::string update_script(std::string_view version, bool ready) {
  return "window.__olvioUpdate&&__olvioUpdate(" + json_literal(version) + "," + (ready ? "true" : "false") +
         ")";
}

std::string connection_script(bool lost) {
  return std::string("window.__olvioConnection&&__olvioConnection(") + (lost ? "true" : "false") + ")";
}

// With id 7, status 200, body ok and no error, the arguments come out as 7,200,"ok",null.
std::string http_done_script(std::int64_t id, int status, const std::optional<std::string>& body,
                             const std::optional<std::string>& error) {
  return "window.__olvioHttpDone&&__olvioHttpDone(" + std::to_string(id) + "," + std::to_string(status) + "," +
         json_literal_or_null(body) + "," + json_literal_or_null(error) + ")";
}

}  // namespace olvio

#include "janela/script.hpp"

namespace olvio {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of bytes, or 0 with `skip` set to
// the maximal invalid subpart (WHATWG decoder behaviour).
std::size_t valid_sequence(std::string_view bytes, std::size_t& skip) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    skip = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) {
      skip = i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < lo || b > hi) {
      skip = i;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t skip = 0;
    std::size_t n = valid_sequence(bytes, skip);
    if (n) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append(REPLACEMENT);
      bytes.remove_prefix(skip);
    }
  }
  return out;
}

std::string json_literal(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (char c : valid) {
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
          out.push_back(HEX[u >> 4]);
          out.push_back(HEX[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string json_literal_or_null(const std::optional<std::string>& text) {
  return text ? json_literal(*text) : std::string("null");
}

std::string step_script(std::string_view text) {
  return "window.__olvioStep&&__olvioStep(" + json_literal(text) + ")";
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

}  // namespace olvio

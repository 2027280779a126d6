#include "janela/ipc.hpp"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "janela/script.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "base/build_settings.hpp"

namespace olvio {
namespace {

// Bounds nesting before the parser sees the text, so a hostile page cannot make
// parsing or destruction recurse without limit.
bool nesting_within(std::string_view text, std::size_t limit) {
  // Counts the brackets open at this point. Text such as {"a":[1]} reaches 2 and ends at 0.
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escaped character never ends the string: in "a\"[" the quote after the backslash is
      // passed over, so the bracket is still text and isn't counted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 128, the 128th open bracket passes and the 129th stops the scan.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above matters because depth is unsigned: a stray "]" at depth 0 would
      // wrap it to a huge number.
      --depth;
    }
  }
  // Unbalanced or mismatched brackets also get here; the parser rejects those.
  return true;
}

// A missing key and a value of another type both read as an empty string.
std::string text_field(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps "no text" apart from "empty text", which saveFile needs to tell a failed read from an
// empty file.
std::optional<std::string> optional_text_field(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The same, taken out of a message that is given up: a body may be megabytes.
std::optional<std::string> take_text_field(nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return std::move(it->get_ref<std::string&>());
}

// A JSON integer that fits in 64 signed bits; 0 for anything else. The JSON reader
// keeps 1.0, 42.0 and 1e2 as floating-point numbers, and non-negative integers as
// unsigned ones, which may lie beyond the signed range.
std::int64_t request_id(const nlohmann::json& message) {
  const auto it = message.find("id");
  if (it == message.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto id = it->get<std::uint64_t>();
    return id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(id)
                                                                                        : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// The headers arrive as the JSON text of an object; members with other than string
// values are skipped. The reader's objects are sorted, so the headers go in name order.
// Parsed without exceptions: text that is not JSON gives a discarded value.
HeaderList request_headers(const nlohmann::json& message) {
  HeaderList headers;
  const auto text = message.find("headers");
  if (text == message.end() || !text->is_string()) return headers;
  const auto parsed = nlohmann::json::parse(text->get_ref<const std::string&>(), nullptr, false);
  if (!parsed.is_object()) return headers;
  for (const auto& [name, value] : parsed.items())
    if (value.is_string()) headers.emplace_back(name, value.get<std::string>());
  return headers;
}

// Only a JSON true counts; 1 and "true" read as false.
bool bool_field(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Cuts by scalars, not bytes: the first 2 of "ação" are "aç", three bytes, so no character is
// split.
std::string first_scalars(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, scalar_prefix_bytes(text, count)));
}

IpcHttp read_http_message(nlohmann::json message) {
  IpcHttp http;
  http.id = request_id(message);
  http.method = take_text_field(message, "method").value_or("GET");
  http.path = take_text_field(message, "path").value_or("");
  http.headers = request_headers(message);
  http.body = take_text_field(message, "body");
  return http;
}

std::optional<IpcMessage> parse_ipc_message(std::string_view text) {
  if (!nesting_within(text, MAX_IPC_DEPTH)) return std::nullopt;
  auto message = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!message.is_object()) return std::nullopt;
  auto t = message.find("t");
  if (t == message.end() || !t->is_string()) return std::nullopt;
  const std::string& name = t->get_ref<const std::string&>();

  if (name == "ready") return IpcReady{};
  if (name == "retry") return IpcRetry{};
  if (name == "manual") return IpcManual{text_field(message, "ip")};
  if (name == "forget") return IpcForget{};
  if (name == "loaded") return IpcLoaded{};
  if (name == "http") return read_http_message(std::move(message));
  if (name == "notifyCall") return IpcNotifyCall{text_field(message, "text")};
  if (name == "speak") return IpcSpeak{text_field(message, "text")};
  if (name == "saveFile")
    return IpcSaveFile{text_field(message, "name"), text_field(message, "mime"), optional_text_field(message, "data")};
  if (name == "saveFailed") return IpcSaveFailed{};
  if (name == "setTheme") return IpcSetTheme{bool_field(message, "dark")};
  if (name == "openUpdate") return IpcOpenUpdate{};
  if (name == "restart") return IpcRestart{};
  if (name == "exit") return IpcExit{};
  return std::nullopt;
}

void report_failure(const BridgeState& state, std::string_view msg) {
  // Copies both values under the config lock, then builds and posts the script after it is
  // released, so the config and proxy locks aren't held together here.
  auto [last_ip, pinned] = state.config->with_locked(
      [](const Config& config) { return std::pair(config.last_ip, config.server_key.has_value()); });
  post_to_ui(state, Script{fail_script(msg, last_ip, APP_VERSION, pinned)});
}

void dispatch_ipc(const std::shared_ptr<BridgeState>& state, IpcMessage message, const IpcServices& services) {
  std::visit(Overloaded{
                 [&](const IpcReady&) {
                   const bool dark = state->config->with_locked([](const Config& c) { return c.dark; });
                   post_to_ui(*state, Script{theme_script(dark)});
                   services.start_discovery(std::nullopt);
                 },
                 [&](const IpcRetry&) { services.start_discovery(std::nullopt); },
                 [&](const IpcManual& manual) {
                   if (auto ip = parse_ipv4_strict(manual.ip)) services.start_discovery(*ip);
                   else report_failure(*state, "IP inválido.");
                 },
                 [&](const IpcForget&) {
                   state->config->with_locked([](Config& config) {
                     config.server_key.reset();
                     config.last_ip.reset();
                     save_config(config);
                   });
                   services.start_discovery(std::nullopt);
                 },
                 [&](const IpcLoaded&) {
                   // Posted under the notice lock so a newer notice cannot overtake it
                   // (the lock order: README.md, "Threads and locks").
                   state->update_notice->with_locked([&](const std::optional<UpdateNotice>& notice) {
                     if (notice) post_to_ui(*state, Script{update_script(notice->version, notice->ready)});
                   });
                   state->connection_lost->with_locked([&](bool lost) {
                     if (lost) post_to_ui(*state, Script{connection_script(true)});
                   });
                 },
                 [&](IpcHttp& http) { services.start_http(std::move(http)); },
                 [&](const IpcNotifyCall& call) {
                   post_to_ui(*state, Notify{first_scalars(call.text, MAX_NOTIFY_CHARS)});
                 },
                 [&](const IpcSpeak& speak) { services.speak(speak.text); },
                 [&](const IpcSaveFile& file) {
                   // No data is a file the page failed to read: an empty file saved
                   // as a success would hide the failure.
                   if (file.data) services.save_download(file.name, file.mime, *file.data);
                   else services.show_toast(std::string(SAVE_FAILED_TEXT));
                 },
                 [&](const IpcSaveFailed&) { services.show_toast(std::string(SAVE_FAILED_TEXT)); },
                 [&](const IpcSetTheme& theme) {
                   state->config->with_locked([&](Config& config) {
                     config.dark = theme.dark;
                     save_config(config);
                   });
                 },
                 [&](const IpcOpenUpdate&) {
                   services.open_uri(std::string(CLOUD_BASE_URL) + "/app/garcom/" + std::string(PLATFORM_KEY));
                 },
                 [&](const IpcRestart&) { post_to_ui(*state, Restart{}); },
                 [&](const IpcExit&) { post_to_ui(*state, Exit{}); },
             },
             message);
}

}  // namespace olvio

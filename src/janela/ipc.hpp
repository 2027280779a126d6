// Page messages: the JSON objects pages post through window.ipc.postMessage, tagged
// by "t". parse_ipc_message is strict and silent; dispatch_ipc acts on the UI thread
// and reaches other modules only through IpcServices, so tests can stand in for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/ipv4.hpp"
#include "janela/bridge_state.hpp"
#include "tls/agent.hpp"

namespace olvio {

struct IpcReady {};
struct IpcRetry {};
struct IpcManual { std::string ip; };
struct IpcForget {};
struct IpcLoaded {};
// An HTTP bridge call, read once on the UI thread; its worker gets these values.
struct IpcHttp {
  std::int64_t id = 0;              // "id" when it is a JSON integer within 64 signed bits, else 0
  std::string method = "GET";       // "method" when it is text
  std::string path;                 // "path" when it is text
  HeaderList headers;               // the string members of the JSON object "headers" holds as text
  std::optional<std::string> body;  // absent: no body at all
};
struct IpcNotifyCall { std::string text; };
struct IpcSpeak { std::string text; };
// data is none when the page sent no text, as when it could not read the file.
struct IpcSaveFile {
  std::string name, mime;
  std::optional<std::string> data;
};
struct IpcSaveFailed {};
struct IpcSetTheme { bool dark = false; };
struct IpcOpenUpdate {};
struct IpcRestart {};
struct IpcExit {};

using IpcMessage = std::variant<IpcReady, IpcRetry, IpcManual, IpcForget, IpcLoaded, IpcHttp, IpcNotifyCall,
                                IpcSpeak, IpcSaveFile, IpcSaveFailed, IpcSetTheme, IpcOpenUpdate, IpcRestart,
                                IpcExit>;

inline constexpr std::size_t MAX_IPC_DEPTH = 128;
inline constexpr std::size_t MAX_NOTIFY_CHARS = 200;

// Nothing for text that is not one JSON object with a known string "t".
std::optional<IpcMessage> parse_ipc_message(std::string_view text);
// The fields of an "http" message object; a field of another type counts as absent.
IpcHttp read_http_message(nlohmann::json message);

struct IpcServices {
  std::function<void(std::optional<Ipv4> manual)> start_discovery;
  std::function<void(IpcHttp message)> start_http;
  std::function<void(const std::string& text)> speak;
  std::function<void(const std::string& name, const std::string& mime, const std::string& data)> save_download;
  std::function<void(const std::string& text)> show_toast;
  std::function<void(const std::string& uri)> open_uri;
};

void dispatch_ipc(const std::shared_ptr<BridgeState>& state, IpcMessage message, const IpcServices& services);

// Shows the loading page's failure card with msg, the stored last address, the
// version and whether a key is pinned. Any thread; never waits for the page.
void report_failure(const BridgeState& state, std::string_view msg);

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t count);

inline constexpr std::string_view SAVE_FAILED_TEXT = "Não foi possível salvar o arquivo.";

}  // namespace olvio

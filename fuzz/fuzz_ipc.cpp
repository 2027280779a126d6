// Page messages, and what the client then does with their text fields before any
// effect: the typed address, the notification's first characters, the saved file's
// name and bytes, the bridge call's headers.
#include <nlohmann/json.hpp>
#include <variant>

#include "fuzz_check.hpp"
#include "janela/desktop.hpp"
#include "janela/ipc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = olvio::parse_ipc_message(olvio::fuzz::as_text(data, size));
  if (!message) return 0;
  if (const auto* manual = std::get_if<olvio::IpcManual>(&*message)) {
    // Only the dotted form the client itself writes is an address.
    if (const auto ip = olvio::parse_ipv4_strict(manual->ip)) FUZZ_CHECK(olvio::format_ipv4(*ip) == manual->ip);
  } else if (const auto* call = std::get_if<olvio::IpcNotifyCall>(&*message)) {
    const std::string shown = olvio::first_scalars(call->text, olvio::MAX_NOTIFY_CHARS);
    FUZZ_CHECK(call->text.starts_with(shown));
  } else if (const auto* save = std::get_if<olvio::IpcSaveFile>(&*message)) {
    FUZZ_CHECK(!olvio::sanitize_file_name(save->name).empty());
    if (save->data) (void)olvio::data_url_bytes(*save->data);
  } else if (const auto* http = std::get_if<olvio::IpcHttp>(&*message)) {
    // One header per name, in name order, as the JSON reader keeps an object's members.
    for (std::size_t i = 1; i < http->headers.size(); ++i)
      FUZZ_CHECK(http->headers[i - 1].first < http->headers[i].first);
  }
  return 0;
}

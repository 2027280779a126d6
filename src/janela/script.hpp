// The page-function calling convention: every Script the client builds writes its
// arguments through json_literal, so page text can never break out of a literal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace olvio {

// A JSON string literal: quote, backslash and controls below 0x20 escaped, every
// other character as UTF-8 (invalid bytes become U+FFFD).
std::string json_literal(std::string_view text);
std::string json_literal_or_null(const std::optional<std::string>& text);

// "window.__olvioStep&&__olvioStep({text})"
std::string step_script(std::string_view text);
// "window.__olvioTitle&&__olvioTitle({text})"
std::string title_script(std::string_view text);
// "window.__olvioFail&&__olvioFail({msg},{lastIp},{version},{pinned})"
std::string fail_script(std::string_view msg, const std::optional<std::string>& last_ip,
                        std::string_view version, bool pinned);
std::string theme_script(bool dark);
std::string update_script(std::string_view version, bool ready);
// "window.__olvioHttpDone&&__olvioHttpDone({id},{status},{body},{error})"
std::string http_done_script(std::int64_t id, int status, const std::optional<std::string>& body,
                             const std::optional<std::string>& error);

// "window.__olvioConnection&&__olvioConnection({lost})": the lost banner on or off.
std::string connection_script(bool lost);
// The page loads itself again, from whatever server is accepted now.
inline constexpr std::string_view RELOAD_SCRIPT = "window.__olvioReload&&__olvioReload()";

inline constexpr std::string_view POLL_TICK_SCRIPT = "window.__olvioPollTick&&__olvioPollTick()";
inline constexpr std::string_view POLL_TICK_PREFIX = "window.__olvioPollTick";
inline constexpr std::string_view BACKGROUND_POLL_SCRIPT = "window.__olvioBgPoll&&window.__olvioBgPoll()";

}  // namespace olvio

// Puts a downloaded build in place of the running executable without ever leaving
// the computer without a working program: write it beside the executable, run it
// once with "--versao", then a hard link that keeps the previous build as ".old" and
// a rename over the executable (installer.cpp says why not two renames; Windows,
// where a running program cannot be replaced, takes the two renames).
// Runs on the update thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/build_settings.hpp"
#include "platform/signature.hpp"

namespace olvio {

inline constexpr std::chrono::milliseconds SELF_TEST_LIMIT{60'000};
// A build answers "--versao" with a version and a line feed; more than this is not an answer.
inline constexpr std::size_t MAX_SELF_TEST_OUTPUT = 65'536;

// The executable's directory joined with NEW_EXE_NAME (base/build_settings.hpp).
std::filesystem::path new_build_path(const std::filesystem::path& exe);
// The executable's full file name with ".old" appended.
std::filesystem::path previous_build_path(const std::filesystem::path& exe);
// The executable's full file name with ".lock" appended: two clients run from one
// executable take turns on it for the clean-up and the whole installation. Made by
// the first installation, and left in place.
std::filesystem::path install_lock_path(const std::filesystem::path& exe);

// Deletes the new-build and previous-build files; every failure is ignored. Waits for
// an installation that another client is making.
void remove_leftovers(const std::filesystem::path& exe);

// Writes, checks its signature against the running executable's, tests and swaps in
// the build, holding the install lock throughout; the error is the text the update
// banner's attempt failed with ("gravar …", "assinatura do novo executável …", "teste
// do programa novo: …", "renomear …", "instalar …").
std::expected<void, std::string> install_update(std::string_view bytes, std::string_view version,
                                                const std::filesystem::path& exe,
                                                std::chrono::milliseconds self_test_limit = SELF_TEST_LIMIT);

// A signed client installs only a build signed like itself: a valid signature by
// the same certificate holder (subject and issuer) under the same root. An unsigned
// one (a developer's) takes any build. A running build whose own signature no longer
// holds (expired, say) still names its signer, and the new one must match it. The
// error is the attempt's text, "assinatura do novo executável …".
std::expected<void, std::string> check_new_build_signature(const platform::SignatureCheck& running,
                                                           const platform::SignatureCheck& candidate);

// Enclosed in double quotes; quote and backslash escaped with a backslash, tab, CR,
// LF and NUL as \t \r \n \0, any other non-printable character as \u{hex}.
std::string quoted_text(std::string_view text);
// Valid UTF-8 without Unicode White_Space at either end.
std::string trim_white_space(std::string_view text);

}  // namespace olvio

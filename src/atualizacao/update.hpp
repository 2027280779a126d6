// The update worker: every UPDATE_PERIOD it asks the vendor cloud for the current
// build of this platform and, when it is newer, downloads it, checks its SHA-256,
// installs it and tells the page (or restarts at once before the first connection).
// Start-up runs update_loop on a detached thread; it reaches the page only through
// its UpdateHooks (src/janela implements them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "atualizacao/installer.hpp"
#include "base/build_settings.hpp"
#include "base/sha256.hpp"

namespace olvio {

inline constexpr std::chrono::milliseconds UPDATE_PERIOD{1'800'000};
inline constexpr std::size_t MAX_DOWNLOAD_BYTES = 67'108'864;
inline constexpr std::chrono::milliseconds VERSION_QUERY_TIMEOUT{4'000};
inline constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{600'000};
// The version document is a few members; a longer body is not one.
inline constexpr std::size_t MAX_VERSION_DOCUMENT_BYTES = 1'048'576;

struct UpdateOptions {
  std::string cloud_base_url = std::string(CLOUD_BASE_URL);
  std::string cloud_ca_file = std::string(CLOUD_CA_FILE);  // empty: the system's public roots
  std::chrono::milliseconds period = UPDATE_PERIOD;
  std::optional<std::filesystem::path> exe_path;
  std::chrono::milliseconds self_test_limit = SELF_TEST_LIMIT;
  std::stop_token stop;  // ends the loop between cycles; the default one never asks
  // Set once discovery has sent the window to a server; none counts as never.
  std::shared_ptr<const std::atomic<bool>> connected;
};

// What the worker tells the rest of the client; any thread, never waits for the page.
struct UpdateHooks {
  // The banner: a version whose installation failed (ready false), or one installed
  // that the next start runs (ready true).
  std::function<void(const std::string& version, bool ready)> notice;
  // Starts the installed build in place of this client.
  std::function<void()> restart;
};

// The thread body: a cycle at once, then one every period, until a cycle installs.
void update_loop(UpdateOptions options, UpdateHooks hooks);

enum class CycleOutcome { Nothing, Failed, Installed };
CycleOutcome run_update_cycle(const UpdateOptions& options, const UpdateHooks& hooks);

// True when version names a version after APP_VERSION. Pieces between dots are
// unsigned 32-bit decimals with an optional "+"; any other piece counts as 0.
bool is_newer_version(std::string_view version);

struct VersionOffer {
  std::string version;                // exactly as received
  std::optional<std::string> sha256;  // ASCII letters lower-cased; absent when not published
};
// The platform's member of the version document; absent when there is nothing to do.
std::optional<VersionOffer> read_version_document(std::string_view body);

}  // namespace olvio

/*
 * Runs update cycles in sequence: clear leftovers, fetch the version document, compare the offer
 * with APP_VERSION, then download, check the digest and hand the bytes to install_update. Each
 * step runs only if the one before it succeeded. Failures up to the version query end the cycle
 * silently as Nothing; failures after a newer version is found travel up as text in std::expected
 * and end in the notice hook. Nothing is kept between cycles, so a failed attempt starts over from
 * the query after the next pause.
 */
#include "atualizacao/update.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "platform/command_line.hpp"
#include "tls/cloud_agent.hpp"

namespace olvio {
namespace {

// The limit is tested after each digit, so value is at most UINT32_MAX before the next
// multiplication and the 64-bit sum cannot wrap. "+7" gives 7, while "1a", "+" and "4294967296"
// give 0.
std::uint32_t version_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// There is always at least one piece: empty text gives {0}, and "1.2." gives {1, 2, 0} because the
// text after the last dot counts too.
std::vector<std::uint32_t> version_pieces(std::string_view version) {
  std::vector<std::uint32_t> pieces;
  for (;;) {
    const std::size_t dot = version.find('.');
    pieces.push_back(version_piece(version.substr(0, dot)));
    if (dot == std::string_view::npos) return pieces;
    version.remove_prefix(dot + 1);
  }
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::optional<VersionOffer> query_version(const UpdateOptions& options) {
  auto agent = create_cloud_agent(VERSION_QUERY_TIMEOUT, options.cloud_ca_file);
  if (!agent) return std::nullopt;
  // The limit passed on is one byte above the accepted size, so a body of exactly the maximum is
  // taken and a longer one shows by its size.
  auto body = cloud_get(*agent, options.cloud_base_url + "/api/app/versoes", MAX_VERSION_DOCUMENT_BYTES + 1);
  if (!body || body->size() > MAX_VERSION_DOCUMENT_BYTES) return std::nullopt;
  return read_version_document(*body);
}

std::expected<std::string, std::string> download_build(const UpdateOptions& options) {
  auto agent = create_cloud_agent(DOWNLOAD_TIMEOUT, options.cloud_ca_file);
  if (!agent) return std::unexpected("download: " + agent.error());
  const std::string url = options.cloud_base_url + "/app/garcom/" + std::string(PLATFORM_KEY);
  auto body = cloud_get(*agent, url, MAX_DOWNLOAD_BYTES + 1);
  if (!body) return std::unexpected("download: " + body.error().text);
  if (body->size() > MAX_DOWNLOAD_BYTES) return std::unexpected(std::string("download grande demais"));
  return std::move(*body);
}

std::expected<void, std::string> attempt_update(const VersionOffer& offer, const UpdateOptions& options) {
  if (!options.exe_path) return std::unexpected(std::string("caminho do programa desconhecido"));
  // Checked before the download, so a version without a digest costs no transfer.
  if (!offer.sha256) return std::unexpected(std::string("a nuvem não publicou o SHA-256 desta versão"));
  auto build = download_build(options);
  if (!build) return std::unexpected(build.error());
  const std::string got = sha256_hex(*build);
  // Plain text comparison works because both sides are lowercase: sha256_hex writes it so and
  // read_version_document lowers the published one.
  if (got != *offer.sha256)
    return std::unexpected("SHA-256 não confere (baixado " + got + ", esperado " + *offer.sha256 + ")");
  return install_update(*build, offer.version, *options.exe_path, options.self_test_limit);
}

void report_failed_attempt(const UpdateHooks& hooks, const std::string& version, const std::string& error) {
  // Ignored where the process has no standard error (started from the desktop).
  (void)platform::write_standard_error("atualização " + version + ": " + error + "\n");
  hooks.notice(version, false);
}

// False when the stop token asked for the end during the pause.
bool pause(std::chrono::milliseconds period, const std::stop_token& stop) {
  // The mutex and condition are local, so nothing else notifies them: only the stop token or the
  // timeout ends the wait. The always-false predicate sends spurious wake-ups back to waiting.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void update_loop(UpdateOptions options, UpdateHooks hooks) {
  while (!options.stop.stop_requested()) {
    // Must end here: APP_VERSION of this process stays the same, so a further cycle would find the
    // same offer newer and install it again.
    if (run_update_cycle(options, hooks) == CycleOutcome::Installed) return;
    if (!pause(options.period, options.stop)) return;
  }
}

CycleOutcome run_update_cycle(const UpdateOptions& options, const UpdateHooks& hooks) {
  if (options.exe_path) remove_leftovers(*options.exe_path);
  const std::optional<VersionOffer> offer = query_version(options);
  if (!offer || !is_newer_version(offer->version)) return CycleOutcome::Nothing;

  if (auto installed = attempt_update(*offer, options); !installed) {
    report_failed_attempt(hooks, offer->version, installed.error());
    return CycleOutcome::Failed;
  }
  // No server page yet: nothing on screen would be lost, so start the new build now.
  if (!options.connected || !options.connected->load()) hooks.restart();
  else hooks.notice(offer->version, true);
  return CycleOutcome::Installed;
}

// Pieces compare as numbers, so "1.10" is newer than "1.9". An equal version is not newer, but
// "1.2.0" is newer than "1.2".
bool is_newer_version(std::string_view version) {
  const std::vector<std::uint32_t> offered = version_pieces(version);
  const std::vector<std::uint32_t> running = version_pieces(APP_VERSION);
  // A list that is a prefix of the other sorts first, so the longer one is newer.
  return std::lexicographical_compare(running.begin(), running.end(), offered.begin(), offered.end());
}

std::optional<VersionOffer> read_version_document(std::string_view body) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object,
  // instead of throwing on the update thread.
  const auto document = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!document.is_object()) return std::nullopt;  // also what is not JSON at all
  const std::string platform(PLATFORM_KEY);
  const auto version = document.find(platform);
  if (version == document.end() || !version->is_string()) return std::nullopt;

  VersionOffer offer{version->get<std::string>(), std::nullopt};
  // A missing or wrongly typed digest still returns the offer, so attempt_update reports the
  // problem instead of the cycle passing as Nothing.
  const auto digests = document.find("sha256");
  if (digests != document.end() && digests->is_object()) {
    const auto digest = digests->find(platform);
    if (digest != digests->end() && digest->is_string()) offer.sha256 = lower_ascii(digest->get<std::string>());
  }
  return offer;
}


}  // namespace olvio

// The test PKI (the manifest testbed/pki.py writes), the client trust on its CA and
// the restaurant server's log records: the same on both platforms. Who makes the
// PKI and starts the servers differs: restaurant_simulator.hpp (children of the test)
// and restaurant_simulator_windows.hpp (started by a driver outside Wine).
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "tls/tls_config.hpp"

namespace olvio::test {

inline std::string bytes_from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

struct TestPki {
  std::filesystem::path folder;  // where manifest.json and the files it names are
  nlohmann::json manifest;
  std::string ca_der;

  std::filesystem::path file(const std::string& name) const { return folder / name; }
  std::string org() const { return manifest["org"].get<std::string>(); }
  std::string other_org() const { return manifest["other_org"].get<std::string>(); }
  // A trust case of pki.py: "valid", "other-org", "foreign-ca", …
  std::filesystem::path server_cert(const std::string& name) const {
    return file(manifest["servers"][name]["cert"].get<std::string>());
  }
  std::filesystem::path server_key(const std::string& name) const {
    return file(manifest["servers"][name]["key"].get<std::string>());
  }
};

// Null when the manifest is not a JSON object.
inline std::unique_ptr<TestPki> parse_test_pki(std::filesystem::path folder, std::string_view manifest_text) {
  auto pki = std::make_unique<TestPki>();
  pki->folder = std::move(folder);
  pki->manifest = nlohmann::json::parse(manifest_text, nullptr, false);
  if (!pki->manifest.is_object()) return nullptr;
  pki->ca_der = bytes_from_hex(pki->manifest["ca"]["der_hex"].get<std::string>());
  return pki;
}

// The client's trust on the test CA, with the organisation already known (so the
// Verifier never saves cliente.json from a test). `config` is what the Verifier reads.
struct ClientTrust {
  SharedConfig config;
  std::shared_ptr<TlsConfig> tls;
};

inline ClientTrust client_trust(std::string ca_der, std::string org) {
  ClientTrust trust;
  Config initial;
  initial.org = std::move(org);
  trust.config = std::make_shared<Guarded<Config>>(initial);
  auto tls = create_local_tls_config(std::move(ca_der), trust.config);
  if (tls) trust.tls = *tls;
  return trust;
}

struct SimulatorOptions {
  std::string certificate = "valid";  // a trust case of the test PKI
  std::string tls_max = "1.3";
  double handshake_delay = 0;  // seconds between accepting and starting TLS
  std::vector<std::string> extra_flags;  // further restaurant_server.py flags
};

// The records of one event kind ("request", "handshake", "handshake_failed") in a
// restaurant server's JSON-lines log.
inline std::vector<nlohmann::json> log_records(std::string_view log_text, std::string_view event) {
  std::vector<nlohmann::json> found;
  std::istringstream lines{std::string(log_text)};
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.value("event", "") == event) found.push_back(std::move(record));
  }
  return found;
}

}  // namespace olvio::test

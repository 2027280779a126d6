// The update tests' fixture: a cycle as the client runs it (its hooks into an event
// queue, its AppState), against the cloud simulator, with the executable's stand-in
// in a fresh folder. The offer names this platform's key; another platform's member
// beside it must never be taken.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/cloud_simulator.hpp"
#include "support/stderr_capture.hpp"
#include "atualizacao/update.hpp"
#include "base/overloaded.hpp"
#include "janela/script.hpp"
#include "janela/worker_reports.hpp"
#include "main/app_state.hpp"
#include "atualizacao/update_files.hpp"

namespace olvio::test {

// The platform's word written out, not taken from the build's settings, so that a
// build with the wrong key fails here.
#ifdef _WIN32
inline const std::string THIS_PLATFORM = "windows";
#else
inline const std::string THIS_PLATFORM = "linux";
#endif
inline const std::string OTHER_PLATFORM = THIS_PLATFORM == "windows" ? "linux" : "windows";
inline const std::string NEW_BUILD = build_printing("1.0.12\n");
inline const std::string VERSAO_PATH = "/api/app/versoes";
inline const std::string DOWNLOAD_PATH = "/app/garcom/" + THIS_PLATFORM;

// This platform offers `version` with `digest`; another one offers a later version
// whose digest no build has.
inline nlohmann::json offer_document(const std::string& version, const std::string& digest) {
  return {{THIS_PLATFORM, version},
          {"sha256", {{THIS_PLATFORM, digest}, {OTHER_PLATFORM, std::string(64, '0')}}},
          {OTHER_PLATFORM, "9.9.9"}};
}

inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

inline std::vector<std::string> describe(std::deque<AppEvent> events) {
  std::vector<std::string> out;
  for (const AppEvent& event : events)
    out.push_back(std::visit(Overloaded{
                                 [](const Script& s) { return "Script " + s.text; },
                                 [](const Restart&) { return std::string("Restart"); },
                                 [](const auto&) { return std::string("other event"); },
                             },
                             event));
  return out;
}

class UpdateTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { cloud_ = start_cloud_simulator(); }
  static void TearDownTestSuite() { cloud_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(cloud_);
    ASSERT_TRUE(builds_available()) << "no build to publish (OLVIO_TEST_BUILD)";
    cloud_->take_requests();
    state_->proxy->set(EventProxy{queue_});
    *state_->connected = true;
    options_.connected = state_->connected;
    options_.cloud_base_url = cloud_->https_url();
    options_.cloud_ca_file = cloud_->ca_file().string();
    options_.exe_path = folder_.exe;
    options_.self_test_limit = std::chrono::seconds(20);
  }

  // The cloud offers `version` with `digest` (by default the build's own, in upper
  // case) and answers the download with `download`.
  void offer(const std::string& version, const nlohmann::json& download = {{"file", "build"}},
             const std::string& build = NEW_BUILD, std::optional<std::string> digest = std::nullopt) {
    cloud_->put_file("build", build);
    cloud_->set_routes(
        {{VERSAO_PATH, {{"body", offer_document(version, digest.value_or(upper(sha256_hex(build)))).dump()}}},
         {DOWNLOAD_PATH, download}});
  }

  // The version document's route given whole; the download serves the good build.
  void serve(const nlohmann::json& versao_route) {
    cloud_->put_file("build", NEW_BUILD);
    cloud_->set_routes({{VERSAO_PATH, versao_route}, {DOWNLOAD_PATH, {{"file", "build"}}}});
  }

  std::vector<std::string> events() { return describe(queue_->take()); }
  std::optional<UpdateNotice> notice() { return state_->update_notice->copy(); }

  static inline std::unique_ptr<CloudSimulator> cloud_;
  ExeFolder folder_;
  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  UpdateOptions options_;
  // The page's side as the client wires it: the banner and the restart go to queue_.
  UpdateHooks hooks_ = update_hooks(bridge_state(*state_));
};

}  // namespace olvio::test

// The watch of the accepted server against restaurant servers on loopback addresses
// of their own (probe ports 443 and 8443, so root), at a shortened pace. The run
// flag is held throughout, as by a loading page's run: no background run ever
// searches the networks of the machine the tests run on.
#include "discovery/watch.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/probe_restaurant_server.hpp"
#include "tls/tls_config.hpp"

namespace olvio {
namespace {

using namespace std::chrono_literals;
using test::RestaurantServer;
using test::ServerOptions;

constexpr auto PACE = 250ms;

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::can_bind_probe_ports()) GTEST_SKIP() << "binding ports 443 and 8443 needs root";
    pki_ = test::test_pki();
    ASSERT_NE(pki_, nullptr) << "testbed/pki.py failed";
    std::signal(SIGPIPE, SIG_IGN);
    ip_ = test::fresh_loopback_address();
    Config config;
    config.org = pki_->org();
    config.server_key = test::identity_fingerprint(*pki_, "main");
    state_.discovery.config = std::make_shared<Guarded<Config>>(config);
    auto tls = create_local_tls_config(pki_->ca_der, state_.discovery.config);
    ASSERT_TRUE(tls) << tls.error();
    state_.discovery.tls_config = *tls;
    state_.discovery.running->set(true);
    state_.discovery.server_address->set(ServerAddress{ip_, 443});
    state_.timings = {PACE, LOST_AFTER, 1s};
    state_.report.connection = [this](bool lost) { record(lost ? "lost" : "found again"); };
    state_.report.back = [this](bool moved) { record(moved ? "back, moved" : "back"); };
  }

  std::unique_ptr<RestaurantServer> serve(ServerOptions options = {}) {
    auto server = test::spawn_restaurant_server(*pki_, ip_, std::move(options));
    if (auto ready = server->wait_ready(); !ready) ADD_FAILURE() << ready.error();
    return server;
  }

  void record(const std::string& what) {
    std::lock_guard lock(mutex_);
    events_.push_back(what);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  static std::size_t probes(const RestaurantServer& server) {
    std::size_t count = 0;
    for (const auto& record : server.records(443, "request"))
      if (record.value("target", "").starts_with("/api/identidade?desafio=")) ++count;
    return count;
  }

  const test::TestPki* pki_ = nullptr;
  Ipv4 ip_{};
  WatchState state_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(Watch, OneAtATimeLostAfterThreeFailuresAndOverAtTheServersAnswer) {
  // A server of the restaurant's organisation that proves another key: every probe
  // reaches its identity request, and fails.
  auto impostor = serve({.identity_key = "other"});
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::jthread> pages;
  for (int t = 0; t < 4; ++t)
    pages.emplace_back([this] {
      for (int i = 0; i < 25; ++i) watch_server(state_);
    });
  pages.clear();
  ASSERT_TRUE(wait_until([&] { return !events().empty(); }, 4 * PACE + 3s));
  EXPECT_EQ(events(), std::vector<std::string>{"lost"});
  EXPECT_TRUE(state_.lost->copy());
  EXPECT_GE(probes(*impostor), static_cast<std::size_t>(LOST_AFTER));

  std::this_thread::sleep_for(8 * PACE);
  const double intervals = std::chrono::duration<double>(std::chrono::steady_clock::now() - started) / PACE;
  EXPECT_LE(probes(*impostor), static_cast<std::size_t>(intervals) + 1) << "more probes than one watch makes";
  EXPECT_EQ(events(), std::vector<std::string>{"lost"}) << "never accepted";

  // The restaurant's own server again, at the same address: one probe finds it.
  impostor->stop();
  auto server = serve();
  ASSERT_TRUE(wait_until([&] { return !state_.watching->copy(); }, 4 * PACE + 3s)) << testing::PrintToString(events());
  EXPECT_EQ(events(), (std::vector<std::string>{"lost", "found again", "back"}));
  EXPECT_FALSE(state_.lost->copy());
  const std::size_t after = probes(*server);
  EXPECT_EQ(after, 1u);
  std::this_thread::sleep_for(4 * PACE);
  EXPECT_EQ(probes(*server), after) << "probed after the server answered";
  EXPECT_EQ(state_.discovery.server_address->copy(), (ServerAddress{ip_, 443}));
}

TEST_F(Watch, AServerThatAnswersEndsItAtTheFirstProbeWithoutABanner) {
  auto server = serve();
  watch_server(state_);
  watch_server(state_);
  ASSERT_TRUE(wait_until([&] { return !state_.watching->copy(); }, 2 * PACE + 3s));
  EXPECT_EQ(events(), std::vector<std::string>{"back"});
  EXPECT_EQ(probes(*server), 1u);
}

TEST_F(Watch, BackOnTheOtherPortMovesTheServerAddressAlong) {
  auto server = serve({.ports = {8443}});
  watch_server(state_);
  ASSERT_TRUE(wait_until([&] { return !state_.watching->copy(); }, 2 * PACE + 3s));
  EXPECT_EQ(events(), std::vector<std::string>{"back"});
  EXPECT_EQ(state_.discovery.server_address->copy(), (ServerAddress{ip_, 8443}));
}

TEST_F(Watch, NothingToWatchBeforeAServerIsAccepted) {
  state_.discovery.server_address->set(std::nullopt);
  watch_server(state_);
  EXPECT_FALSE(state_.watching->copy());
}

}  // namespace
}  // namespace olvio

// A gtest fixture on a running restaurant simulator with the client's trust in it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/restaurant_simulator.hpp"
#include "tls/agent.hpp"

namespace olvio::test {

// What the simulator's /enc/ routes compress.
inline const std::string ENCODED_TEXT = [] {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Cardápio do dia: feijoada, moqueca, pão de queijo. ";
  return text;
}();

inline std::shared_ptr<ServerAgent> make_agent(const ClientTrust& trust, AgentSettings settings = {}) {
  auto agent = create_server_agent(trust.tls, settings);
  EXPECT_TRUE(agent) << agent.error();
  return agent ? *agent : nullptr;
}

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = test_pki();
    ASSERT_NE(pki_, nullptr);
    server_ = start_simulator(*pki_);
    ASSERT_NE(server_, nullptr);
    trust_ = client_trust(pki_->ca_der, pki_->org());
    ASSERT_TRUE(trust_.tls);
  }

  const TestPki* pki_ = nullptr;
  std::unique_ptr<Simulator> server_;
  ClientTrust trust_;
};

}  // namespace olvio::test

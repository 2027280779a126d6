// Load and faults against the restaurant simulator: the resource proxy and the HTTP
// bridge with many requests in flight through one agent, and servers that break in
// the ways a real network does. Every request must be answered exactly once.
// Runs in a loopback-only namespace (testbed/run_isolated.py --no-display).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/simulator_fixture.hpp"
#include "janela/app_request.hpp"
#include "janela/http_bridge.hpp"
#include "tls/agent.hpp"

namespace olvio {
namespace {

using namespace test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Answers keyed by request number; a second answer for one number is kept too, so
// the test sees it.
template <class Answer>
class Answers {
 public:
  void add(long id, Answer answer) {
    std::lock_guard lock(mutex_);
    by_id_[id].push_back(std::move(answer));
    ++total_;
    changed_.notify_all();
  }
  // False when `count` answers have not arrived by the deadline.
  bool wait_for(std::size_t count, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return total_ >= count; });
  }
  std::size_t total() {
    std::lock_guard lock(mutex_);
    return total_;
  }
  std::map<long, std::vector<Answer>> snapshot() {
    std::lock_guard lock(mutex_);
    return by_id_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<long, std::vector<Answer>> by_id_;
  std::size_t total_ = 0;
};

class LoadFixture : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    if (HasFatalFailure()) return;
    state_->config = trust_.config;
    // The simulator is one Python process: on a busy machine (the sanitizer runs) its
    // handshakes can take longer than the client's 1.5 s, which is not what these
    // tests are about. The fault tests use the client's own limits.
    state_->agent = make_agent(trust_, {std::chrono::milliseconds(8000), std::chrono::milliseconds(60000)});
    ASSERT_TRUE(state_->agent);
    state_->proxy->set(EventProxy{queue_});
    point_at(server_->port);
  }

  void point_at(std::uint16_t port) { state_->server_address->set(ServerAddress{{127, 0, 0, 1}, port}); }

  // Proxied requests for these paths, all started at once; each answer lands in
  // `answers` under its index.
  // The workers share `answers`, so one that answers after a failed test returned
  // still has it.
  void request_all(const std::vector<std::string>& paths, const std::shared_ptr<Answers<AppResponse>>& answers) {
    for (std::size_t i = 0; i < paths.size(); ++i)
      handle_app_request(state_, "olvio://localhost" + paths[i], [answers, i](AppResponse response) {
        answers->add(static_cast<long>(i), std::move(response));
      });
  }

  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
  std::shared_ptr<BridgeState> state_ = std::make_shared<BridgeState>();
};

// Waits out stragglers: a duplicate answer would come after the last expected one.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// --- the resource proxy -----------------------------------------------------------

using ProxyLoad = LoadFixture;

TEST_F(ProxyLoad, ThousandConcurrentResourcesEachAnsweredOnceWithItsOwnBody) {
  constexpr std::size_t COUNT = 1000;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < COUNT; ++i)
    paths.push_back("/api/status/200?type=text/x-recurso&body=recurso-" + std::to_string(i));

  const auto answers = std::make_shared<Answers<AppResponse>>();
  const auto start = Clock::now();
  request_all(paths, answers);
  ASSERT_TRUE(answers->wait_for(COUNT, start + std::chrono::seconds(120)))
      << answers->total() << " of " << COUNT << " answered";
  const auto took = std::chrono::duration<double>(Clock::now() - start).count();
  settle();

  const auto got = answers->snapshot();
  ASSERT_EQ(got.size(), COUNT);
  std::size_t failures = 0;
  for (const auto& [i, list] : got) {
    ASSERT_EQ(list.size(), 1u) << "request " << i << " answered " << list.size() << " times";
    const AppResponse& answer = list.front();
    if (answer.status != 200 || answer.body != "recurso-" + std::to_string(i)) {
      if (++failures <= 5) ADD_FAILURE() << "request " << i << ": " << answer.status << " " << answer.body;
    }
  }
  EXPECT_EQ(failures, 0u);

  std::map<long, int> connections;
  for (const auto& record : server_->records("request")) ++connections[record["connection"].get<long>()];
  EXPECT_EQ(server_->records("request").size(), COUNT);
  std::printf("figure: %zu concurrent proxied resources answered once each in %.2f s over %zu connections\n", COUNT,
              took, connections.size());
}

// Requests beyond the agent's connections wait for one; the wait is not counted
// against the 1.5 s allowed to connect.
TEST_F(ProxyLoad, RequestsBeyondTheConnectionLimitWaitForAConnection) {
  state_->agent = make_agent(trust_);
  ASSERT_TRUE(state_->agent);
  constexpr std::size_t SLOW = 64, QUICK = 16;
  const auto answers = std::make_shared<Answers<AppResponse>>();
  std::vector<std::string> paths(SLOW, "/slow?before=3");
  paths.insert(paths.end(), QUICK, "/api/ping");
  const auto start = Clock::now();
  request_all(paths, answers);
  ASSERT_TRUE(answers->wait_for(SLOW + QUICK, start + std::chrono::seconds(30))) << answers->total() << " answered";
  settle();
  for (const auto& [i, list] : answers->snapshot()) {
    ASSERT_EQ(list.size(), 1u) << "request " << i;
    EXPECT_EQ(list.front().status, 200) << "request " << i << ": " << list.front().body;
  }
}

// Each fault leaves the agent usable: the same agent then gets a good answer.
TEST_F(ProxyLoad, ServerFaultsGiveOneAnswerEachAndTheAgentGoesOn) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;  // a server of its own with these; none: the fixture's
    const char* path;
    int status;  // 502: no HTTP answer, the failure's text as body
    std::string body;
  };
  const Case cases[] = {
      {"reset during the handshake", {"--handshake-fault", "reset"}, "/api/ping", 502, ""},
      {"truncated handshake record", {"--handshake-fault", "truncated-record"}, "/api/ping", 502, ""},
      {"stalled handshake", {"--handshake-fault", "stall"}, "/api/ping", 502, ""},
      {"stall before the headers", {}, "/slow?before=30", 502, ""},
      {"stall mid-body", {}, "/slow?chunks=3&gap=30", 200, ""},
      {"close mid-body", {}, "/truncated?length=100000&sent=5000", 200, ""},
      {"reset mid-body", {}, "/truncated?length=100000&sent=5000&reset=1", 200, ""},
      {"truncated TLS record mid-body", {}, "/tls-truncated?sent=100", 200, ""},
      {"broken Brotli", {}, "/enc/br-garbage", 200, ""},
      {"Brotli cut short", {}, "/enc/br-truncated", 200, ""},
  };
  constexpr std::size_t IN_FLIGHT = 16;
  state_->agent = make_agent(trust_, {std::chrono::milliseconds(1500), std::chrono::milliseconds(4000)});
  ASSERT_TRUE(state_->agent);
  for (const Case& c : cases) {
    std::unique_ptr<Simulator> faulty;
    if (!c.flags.empty()) {
      SimulatorOptions options;
      options.extra_flags = c.flags;
      faulty = start_simulator(*pki_, options);
      ASSERT_NE(faulty, nullptr) << c.what;
      point_at(faulty->port);
    }
    const auto answers = std::make_shared<Answers<AppResponse>>();
    const auto start = Clock::now();
    request_all(std::vector<std::string>(IN_FLIGHT, c.path), answers);
    // The agent's own limits end every one: 1.5 s to connect, 4 s in all.
    ASSERT_TRUE(answers->wait_for(IN_FLIGHT, start + std::chrono::seconds(30)))
        << c.what << ": " << answers->total() << " of " << IN_FLIGHT << " answered";
    const auto took = std::chrono::duration<double>(Clock::now() - start).count();
    settle();
    for (const auto& [i, list] : answers->snapshot()) {
      ASSERT_EQ(list.size(), 1u) << c.what << ": request " << i;
      EXPECT_EQ(list.front().status, c.status) << c.what << ": " << list.front().body;
      if (c.status == 502)
        EXPECT_FALSE(list.front().body.empty()) << c.what;
      else
        EXPECT_EQ(list.front().body, c.body) << c.what;
    }
    if (faulty) {
      EXPECT_EQ(faulty->records("handshake_failed").size(), IN_FLIGHT) << c.what;
    }

    // The same fault straight through the agent: no response, or a response whose body
    // is a read error, never a body cut short passed off as whole.
    const auto direct = perform(*state_->agent, HttpRequest{"GET",
                                                            "https://127.0.0.1:" +
                                                                std::to_string(faulty ? faulty->port : server_->port) +
                                                                c.path,
                                                            {},
                                                            std::nullopt});
    std::string failure;
    if (c.status == 502) {
      ASSERT_FALSE(direct) << c.what;
      failure = direct.error();
    } else {
      ASSERT_TRUE(direct) << c.what << ": " << direct.error();
      ASSERT_FALSE(direct->body) << c.what << ": a body of " << direct->body->size() << " bytes";
      failure = direct->body.error();
    }

    point_at(server_->port);
    const AppResponse after = serve_app_path(*state_, "/api/ping");
    EXPECT_EQ(after.status, 200) << "after " << c.what << ": " << after.body;
    EXPECT_EQ(after.body, "pong") << "after " << c.what;
    std::printf("figure: fault \"%s\": %zu requests in flight answered once each (status %d) within %.2f s (%s); "
                "the agent then answered again\n",
                c.what, IN_FLIGHT, c.status, took, failure.c_str());
  }
}

// --- the HTTP bridge ----------------------------------------------------------------

constexpr std::string_view REPLY_PREFIX = "window.__olvioHttpDone&&__olvioHttpDone(";

struct Reply {
  int status = -1;
  std::optional<std::string> body;
  std::optional<std::string> error;
};

using BridgeLoad = LoadFixture;

TEST_F(BridgeLoad, TenThousandCallsEachAnsweredOnceAmongFaults) {
  // By id modulo the table's size; faults among the good answers.
  struct Kind {
    std::string path;
    int status;
    std::optional<std::string> body;   // for status 200
    std::string error_start;           // for status 0
  };
  const std::vector<Kind> kinds = {
      {"/api/status/200?body=", 200, "", ""},  // the id is appended to path and body
      {"/api/status/200?body=", 200, "", ""},
      {"/api/status/200?body=", 200, "", ""},
      {"/api/status/404?body=", 404, "", ""},
      {"/api/status/200?body=", 200, "", ""},
      {"/truncated?length=1000&sent=10&n=", 0, std::nullopt, "transfer closed with 990 bytes remaining"},
      {"/api/status/200?body=", 200, "", ""},
      {"/enc/br-garbage?n=", 0, std::nullopt, "dados Brotli inválidos"},
  };
#ifdef __SANITIZE_THREAD__
  constexpr long CALLS = 2'000;  // for the races, not the count: ten times slower there
#else
  constexpr long CALLS = 10'000;
#endif
  constexpr long IN_FLIGHT = 128;

  std::map<long, std::vector<Reply>> replies;
  long started = 0, received = 0, malformed = 0;
  const auto start_one = [&] {
    ++started;
    const Kind& kind = kinds[static_cast<std::size_t>(started) % kinds.size()];
    start_http_request(state_, read_http_message(json{{"t", "http"},
                                                      {"id", started},
                                                      {"method", "GET"},
                                                      {"path", kind.path + std::to_string(started)},
                                                      {"headers", "{}"}}));
  };
  const auto begin = Clock::now();
  const auto deadline = begin + std::chrono::seconds(240);
  while (started < std::min(IN_FLIGHT, CALLS)) start_one();
  while (received < CALLS && Clock::now() < deadline) {
    auto events = queue_->take();
    if (events.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    for (auto& event : events) {
      const auto* script = std::get_if<Script>(&event);
      if (!script || !script->text.starts_with(REPLY_PREFIX) || !script->text.ends_with(")")) {
        ++malformed;
        continue;
      }
      const auto args = json::parse("[" + script->text.substr(REPLY_PREFIX.size(), script->text.size() -
                                                                                       REPLY_PREFIX.size() - 1) +
                                        "]",
                                    nullptr, false);
      if (!args.is_array() || args.size() != 4 || !args[0].is_number_integer()) {
        ++malformed;
        continue;
      }
      Reply reply{args[1].get<int>(), std::nullopt, std::nullopt};
      if (args[2].is_string()) reply.body = args[2].get<std::string>();
      if (args[3].is_string()) reply.error = args[3].get<std::string>();
      replies[args[0].get<long>()].push_back(std::move(reply));
      ++received;
      if (started < CALLS) start_one();
    }
  }
  const auto took = std::chrono::duration<double>(Clock::now() - begin).count();
  ASSERT_EQ(received, CALLS) << "answers missing after " << took << " s";
  settle();
  for (auto& event : queue_->take()) {
    (void)event;
    ++malformed;  // anything more is an extra answer
  }
  EXPECT_EQ(malformed, 0);

  ASSERT_EQ(replies.size(), static_cast<std::size_t>(CALLS));
  long wrong = 0;
  for (const auto& [id, list] : replies) {
    ASSERT_EQ(list.size(), 1u) << "call " << id << " answered " << list.size() << " times";
    ASSERT_GE(id, 1);
    ASSERT_LE(id, CALLS);
    const Kind& kind = kinds[static_cast<std::size_t>(id) % kinds.size()];
    const Reply& reply = list.front();
    bool right = reply.status == kind.status;
    if (kind.status == 0)
      right = right && !reply.body && reply.error && reply.error->starts_with(kind.error_start);
    else
      right = right && !reply.error && reply.body == std::to_string(id);
    if (!right && ++wrong <= 5)
      ADD_FAILURE() << "call " << id << " (" << kind.path << "): " << reply.status << " "
                    << reply.body.value_or("null") << " " << reply.error.value_or("null");
  }
  EXPECT_EQ(wrong, 0);
  std::printf("figure: %ld bridge calls, %ld in flight, answered once each in %.2f s (%.0f calls/s)\n", CALLS,
              IN_FLIGHT, took, CALLS / took);
}

}  // namespace
}  // namespace olvio

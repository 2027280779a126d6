/*
 * Runs the HTTPS client agent against a live restaurant simulator and checks both ends: what
 * perform() returns and what the server logged. The fixture supplies the PKI, the server and an
 * agent that trusts it; tests that need other trust, time limits or server options make their own.
 * A result has two levels: the outer one fails when there is no response at all, while a
 * response's body can fail by itself and leave status and headers usable. The server's records
 * show what a client-side check cannot, such as a refused connection that carried no request.
 */
#include "tls/agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "support/simulator_fixture.hpp"
#include "base/base64.hpp"

namespace olvio {
namespace {

using namespace test;

// curl says "timed out" or "timeout", depending on the step it was in.
bool mentions_timeout(const std::string& text) {
  return text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos;
}

// The simulator's pattern bodies: byte i is i mod 256.
bool is_pattern(const std::string& body) {
  // The cast matters where char is signed: byte 200 would otherwise compare as -56. An empty body
  // passes too, so the caller checks the size separately.
  for (std::size_t i = 0; i < body.size(); ++i)
    if (static_cast<unsigned char>(body[i]) != i % 256) return false;
  return true;
}

// Adds to the simulator and its trust one agent with default settings, made anew for each test.
class ServerAgentTest : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    // A failed ASSERT in the base SetUp() returns only from that function, so without this check
    // an agent would be made on trust that was never set.
    if (HasFatalFailure()) return;
    agent_ = make_agent(trust_);
    ASSERT_TRUE(agent_);
  }

  // Sends a default HttpRequest to the fixture's server, through the given agent or, when it is
  // null, through agent_. The agent is borrowed for the call only.
  std::expected<HttpResponse, std::string> get(std::string_view target, ServerAgent* agent = nullptr) const {
    HttpRequest request;
    request.url = server_->url(target);
    return perform(agent ? *agent : *agent_, request);
  }

  std::shared_ptr<ServerAgent> agent_;
};

TEST_F(ServerAgentTest, RefusalsCarryTheVerifiersText) {
  auto good = get("/api/ping");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->status, 200);
  // The "?" stands in for a body that could not be read, so a read error fails the comparison
  // instead of throwing or passing as an empty body.
  EXPECT_EQ(good->body.value_or("?"), "pong");
  EXPECT_EQ(find_header(good->headers, "content-type"), "text/plain; charset=utf-8");

  const auto foreign_ca = decode_embedded_pem(read_text(pki_->file("foreign-ca.pem")));
  ASSERT_TRUE(foreign_ca);
  struct Refusal {
    const char* what;
    ClientTrust trust;
    std::string text;  // exact, or a prefix when it ends in ": "
  };
  // Each case breaks one condition and keeps the other. The first has the right CA but expects
  // another organisation, and the error names the one the server presented. The second expects the
  // right organisation but trusts only the foreign CA.
  const Refusal refusals[] = {
      {"other organisation configured", client_trust(pki_->ca_der, pki_->other_org()),
       "servidor de outra organização (" + pki_->org() + ")"},
      {"server of a foreign CA", client_trust(*foreign_ca, pki_->org()), "certificado: "},
  };
  for (const Refusal& refusal : refusals) {
    auto agent = make_agent(refusal.trust);
    ASSERT_TRUE(agent);
    auto refused = get("/api/ping", agent.get());
    ASSERT_FALSE(refused) << refusal.what;
    if (refusal.text.ends_with(": "))
      EXPECT_TRUE(refused.error().starts_with(refusal.text)) << refusal.what << ": " << refused.error();
    else
      EXPECT_EQ(refused.error(), refusal.text) << refusal.what;
  }
  // The one record is the successful ping at the start: both refusals came before any HTTP request
  // was sent.
  EXPECT_EQ(server_->records("request").size(), 1u) << "a refused server got a request";
}

TEST_F(ServerAgentTest, RedirectsAreReturnedNotFollowed) {
  for (const char* code : {"301", "302", "307", "308"}) {
    auto response = get(std::string("/redirect?to=/api/ping&code=") + code);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, std::stoi(code));
    EXPECT_EQ(find_header(response->headers, "Location"), "/api/ping");
    EXPECT_EQ(response->body.value_or("?"), "redirecionado");
  }
  // A followed redirect would appear in the log as a request for /api/ping, even if the agent
  // still returned the right status.
  for (const auto& request : server_->records("request"))
    EXPECT_TRUE(request["target"].get<std::string>().starts_with("/redirect")) << request.dump();
}

TEST_F(ServerAgentTest, DecodesBrotliOnly) {
  struct Case {
    const char* target;
    const char* content_encoding;  // as received, trimmed
    bool decoded;
  };
  const Case cases[] = {
      {"/enc/br", "br", true},
      {"/enc/br-spaced", "BR", true},  // " BR " on the wire
      {"/enc/gzip", "gzip", false},
  };
  for (const Case& c : cases) {
    auto response = get(c.target);
    ASSERT_TRUE(response) << c.target << ": " << response.error();
    ASSERT_TRUE(response->body) << c.target << ": " << response->body.error();
    EXPECT_EQ(find_header(response->headers, "Content-Encoding"), c.content_encoding) << c.target;
    if (c.decoded) {
      EXPECT_EQ(*response->body, ENCODED_TEXT) << c.target;
    } else {
      // 1f 8b are the first two bytes of any gzip stream, so the body came through still
      // compressed.
      EXPECT_TRUE(response->body->starts_with("\x1f\x8b")) << c.target << ": not the gzip bytes";
      EXPECT_NE(*response->body, ENCODED_TEXT);
    }
  }
  // Nothing invites an encoding the agent would not decode.
  for (const auto& request : server_->records("request"))
    for (const auto& header : request["headers"])
      EXPECT_NE(header[0].get<std::string>(), "Accept-Encoding") << request.dump();

  auto untyped = get("/no-content-type");
  ASSERT_TRUE(untyped) << untyped.error();
  // A missing header is an empty optional, which differs from a header with an empty value.
  EXPECT_FALSE(find_header(untyped->headers, "Content-Type"));
  EXPECT_EQ(untyped->body.value_or("?"), "sem tipo");
}

TEST_F(ServerAgentTest, BodiesStopAtMaxBodyBytes) {
  const std::string over = std::to_string(MAX_BODY_BYTES + 1024 * 1024);  // 65 MiB
  // A body over the limit is cut there and still counts as read: the first three cases offer 1 MiB
  // too much and yield exactly MAX_BODY_BYTES. The last two, at the limit and one byte below it,
  // must arrive whole.
  const std::pair<std::string, std::size_t> cases[] = {
      {"/large?bytes=" + over, MAX_BODY_BYTES},
      {"/large?chunked=1&bytes=" + over, MAX_BODY_BYTES},  // no length announced
      {"/enc/br?bytes=" + over, MAX_BODY_BYTES},           // counted after decoding
      {"/large?bytes=" + std::to_string(MAX_BODY_BYTES), MAX_BODY_BYTES},
      {"/enc/br?bytes=" + std::to_string(MAX_BODY_BYTES - 1), MAX_BODY_BYTES - 1},
  };
  for (const auto& [target, size] : cases) {
    auto response = get(target);
    ASSERT_TRUE(response) << target << ": " << response.error();
    EXPECT_EQ(response->status, 200) << target;
    ASSERT_TRUE(response->body) << target << ": " << response->body.error();
    EXPECT_EQ(response->body->size(), size) << target;
    // The size alone would not show that the bytes kept are the leading ones in their order.
    EXPECT_TRUE(is_pattern(*response->body)) << target;
  }
}

TEST_F(ServerAgentTest, ReadErrorsKeepStatusAndHeaders) {
  // The second value must occur in the error text. The empty one is found in any string, so for
  // the broken connection only the check for a non-empty error counts.
  const std::pair<const char*, const char*> cases[] = {
      {"/enc/br-truncated", "Brotli"},
      {"/enc/br-garbage", "Brotli"},
      {"/truncated?length=100000&sent=1000", ""},  // the connection ends mid-body
  };
  for (auto [target, mention] : cases) {
    auto response = get(target);
    ASSERT_TRUE(response) << target << ": " << response.error();
    EXPECT_EQ(response->status, 200) << target;
    EXPECT_TRUE(find_header(response->headers, "Content-Type")) << target;
    ASSERT_FALSE(response->body) << target;
    EXPECT_FALSE(response->body.error().empty()) << target;
    EXPECT_NE(response->body.error().find(mention), std::string::npos) << target << ": " << response->body.error();
  }
}

TEST_F(ServerAgentTest, FailuresWithoutAResponse) {
  const std::string refused_url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/api/ping";
  // None of these may yield a response: a port without a listener, a scheme other than https, a
  // line break that would smuggle in a header, and raw spaces in the target.
  const std::string urls[] = {
      refused_url,
      "http://127.0.0.1:" + std::to_string(server_->port) + "/api/ping",  // https only
      server_->url("/api/ping\r\nX-Injetado: 1"),
      server_->url("/api/ping com espaço"),
  };
  for (const std::string& url : urls) {
    HttpRequest request;
    request.url = url;
    auto failed = perform(*agent_, request);
    ASSERT_FALSE(failed) << url;
    EXPECT_FALSE(failed.error().empty()) << url;
  }
  // The last three URLs name the running server's port, so an empty log shows that they failed
  // before a request reached it.
  EXPECT_TRUE(server_->records("request").empty());
}

TEST_F(ServerAgentTest, TimeLimits) {
  // The first limit is for connecting, the second for the whole exchange. The 5 s pauses requested
  // below exceed the 2 s overall limit, while the connection itself has no added delay.
  auto impatient = make_agent(trust_, {std::chrono::milliseconds(1500), std::chrono::milliseconds(2000)});
  ASSERT_TRUE(impatient);
  // No head within the limit: no response at all.
  auto silent = get("/slow?before=5", impatient.get());
  ASSERT_FALSE(silent);
  EXPECT_TRUE(mentions_timeout(silent.error())) << silent.error();
  // The head arrived, the body did not: a response whose body is the read error.
  auto stalled = get("/slow?chunks=2&gap=5", impatient.get());
  ASSERT_TRUE(stalled) << stalled.error();
  EXPECT_EQ(stalled->status, 200);
  ASSERT_FALSE(stalled->body);
  EXPECT_TRUE(mentions_timeout(stalled->body.error())) << stalled->body.error();

  // The connect limit covers the TLS handshake: a server that waits 5 s before it is
  // never reached, though the overall limit would allow it.
  SimulatorOptions slow_handshake;
  slow_handshake.handshake_delay = 5;
  auto slow = start_simulator(*pki_, slow_handshake);
  ASSERT_NE(slow, nullptr);
  // Only the connect limit can expire here: the 5 s handshake delay is far over 300 ms but well
  // within the overall 10 s.
  auto hasty = make_agent(trust_, {std::chrono::milliseconds(300), std::chrono::milliseconds(10000)});
  ASSERT_TRUE(hasty);
  HttpRequest request;
  request.url = slow->url("/api/ping");
  auto unreached = perform(*hasty, request);
  ASSERT_FALSE(unreached);
  EXPECT_TRUE(mentions_timeout(unreached.error())) << unreached.error();
}

TEST_F(ServerAgentTest, RequestsGoOutAsGiven) {
  struct Case {
    HttpRequest request;
    const char* method_seen;
    std::optional<std::string> content_length;  // absent: no such header
  };
  // Captures the fixture by reference for the server's URL; the other parts are moved into the
  // request unchanged.
  const auto make = [&](std::string method, HeaderList headers, std::optional<std::string> body) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = server_->url("/api/echo");
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
  };
  // An empty body is not the same as none: "" announces a Content-Length of 0, while std::nullopt
  // sends no such header. The lower-case "patch" must reach the server as written, and "a=1&b=2"
  // is 7 bytes long.
  const Case cases[] = {
      {make("POST", {{"X-Um", "1"}}, "a=1&b=2"), "POST", "7"},
      {make("GET", {}, ""), "GET", "0"},
      {make("DELETE", {}, std::nullopt), "DELETE", std::nullopt},
      {make("patch", {{"X-Vazio", ""}}, "{}"), "patch", "2"},
      // Large enough for curl to ask "Expect: 100-continue": the interim answer is
      // not the response.
      {make("POST", {}, std::string(2 * 1024 * 1024, 'b')), "POST", std::to_string(2 * 1024 * 1024)},
  };
  for (const Case& c : cases) {
    auto response = perform(*agent_, c.request);
    ASSERT_TRUE(response) << c.method_seen << ": " << response.error();
    EXPECT_EQ(response->status, 200) << c.method_seen;
    // Parsing without exceptions turns a missing or malformed body into a discarded value, which
    // the is_object() check then reports.
    const auto echo = nlohmann::json::parse(response->body.value_or(""), nullptr, false);
    ASSERT_TRUE(echo.is_object()) << c.method_seen;
    EXPECT_EQ(echo["method"], c.method_seen);
    EXPECT_EQ(echo["body"], c.request.body.value_or(""));
    std::map<std::string, std::string> seen;
    for (const auto& header : echo["headers"]) seen[header[0].get<std::string>()] = header[1].get<std::string>();
    for (const auto& [name, value] : c.request.headers) EXPECT_EQ(seen[name], value) << c.method_seen << " " << name;
    EXPECT_EQ(seen.contains("Content-Length") ? std::optional(seen["Content-Length"]) : std::nullopt,
              c.content_length)
        << c.method_seen;
    // curl's form type is not ours to add.
    EXPECT_FALSE(seen.contains("Content-Type")) << c.method_seen;
  }

  // HEAD: the announced length is not waited for.
  HttpRequest head = make("HEAD", {}, std::nullopt);
  head.url = server_->url("/api/ping");
  auto headers_only = perform(*agent_, head);
  ASSERT_TRUE(headers_only) << headers_only.error();
  EXPECT_EQ(headers_only->status, 200);
  // An empty body that was read successfully is expected here, not a read error, which would show
  // as "?".
  EXPECT_EQ(headers_only->body.value_or("?"), "");
}

TEST_F(ServerAgentTest, ThreadsShareThePoolAndEveryRequestIsAnsweredOnce) {
#ifdef _WIN32
  // Under Wine every socket call is a round trip to one server process: 64 threads
  // there measure Wine (first handshakes pass the connect limit), not the pool.
  constexpr int THREADS = 16;
#else
  constexpr int THREADS = 64;
#endif
  constexpr int REQUESTS_PER_THREAD = 20;
  std::atomic<int> answered{0};
  // Each thread writes only to its own vector, so no lock is needed; the main thread reads them
  // after the join.
  std::vector<std::string> failures[THREADS];
  {
    // The inner scope is the join: std::jthread joins in its destructor, so all requests have
    // ended before failures and answered are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < REQUESTS_PER_THREAD; ++i) {
          // The target is unique to one request, for example /api/echo?pedido=3-7 for thread 3 and
          // its request 7. It ties an echo to its request here and lets the server's log be
          // searched for repeats below.
          const std::string target = "/api/echo?pedido=" + std::to_string(t) + "-" + std::to_string(i);
          auto response = get(target);
          if (!response || !response->body) {
            failures[t].push_back(target + ": " + (response ? response->body.error() : response.error()));
            continue;
          }
          const auto echo = nlohmann::json::parse(*response->body, nullptr, false);
          // Comparing the echoed target catches an answer delivered to the wrong thread, which a
          // status of 200 alone would hide.
          if (response->status != 200 || !echo.is_object() || echo["target"] != target)
            failures[t].push_back(target + ": wrong answer " + *response->body);
          else
            ++answered;
        }
      });
    }
  }
  for (const auto& thread_failures : failures)
    for (const auto& failure : thread_failures) ADD_FAILURE() << failure;
  constexpr int TOTAL = THREADS * REQUESTS_PER_THREAD;
  EXPECT_EQ(answered.load(), TOTAL);

  std::map<std::string, int> times_seen;
  std::set<int> connections;
  for (const auto& request : server_->records("request")) {
    ++times_seen[request["target"].get<std::string>()];
    connections.insert(request["connection"].get<int>());
  }
  // TOTAL distinct targets, each seen once, mean that no request was lost and none was sent twice
  // by a retry.
  EXPECT_EQ(times_seen.size(), static_cast<std::size_t>(TOTAL));
  for (const auto& [target, times] : times_seen) EXPECT_EQ(times, 1) << target;
  // Without reuse every request would bring its own handshake.
  EXPECT_LE(connections.size(), static_cast<std::size_t>(TOTAL / 4));
  // One completed handshake per connection that carried requests: none was opened and then left
  // unused.
  EXPECT_EQ(server_->records("handshake").size(), connections.size());
}

// The simulator hands out TLS 1.3 tickets and keeps TLS 1.2 sessions: a resumed
// session would skip the Verifier, so a second connection must be a full handshake.
TEST_F(ServerAgentTest, EveryNewConnectionIsVerifiedAgain) {
  for (const char* tls_max : {"1.3", "1.2"}) {
    SimulatorOptions options;
    options.tls_max = tls_max;
    auto server = start_simulator(*pki_, options);
    ASSERT_NE(server, nullptr);
    // A trust of its own, since the test changes the organisation in its config while the agent is
    // in use; the agent sees the change because both share that config.
    auto trust = client_trust(pki_->ca_der, pki_->org());
    auto agent = make_agent(trust);
    ASSERT_TRUE(agent);
    HttpRequest request;
    request.url = server->url("/api/ping");
    request.headers = {{"Connection", "close"}};  // each request on a new connection

    ASSERT_TRUE(perform(*agent, request)) << tls_max;
    // Only a test changes a learned organisation: had the next connection resumed the
    // session, the Verifier would not see it.
    trust.config->with_locked([&](Config& config) { config.org = pki_->other_org(); });
    // Same agent, same server and same certificate as before: only the expected organisation
    // differs, so the refusal proves that the Verifier ran again.
    auto refused = perform(*agent, request);
    ASSERT_FALSE(refused) << tls_max;
    EXPECT_EQ(refused.error(), "servidor de outra organização (" + pki_->org() + ")") << tls_max;
    trust.config->with_locked([&](Config& config) { config.org = pki_->org(); });
    // With the organisation put back the agent connects again, so a refusal leaves no lasting mark
    // on it.
    EXPECT_TRUE(perform(*agent, request)) << tls_max;

    // The first and the last request; the refused one in between never got as far as HTTP.
    EXPECT_EQ(server->records("request").size(), 2u) << tls_max;
    // Confirms that the server's limit took effect, "1.2" giving "TLSv1.2", so that both ways of
    // resuming a session were really put to the test.
    for (const auto& handshake : server->records("handshake"))
      EXPECT_EQ(handshake["tls_version"], std::string("TLSv") + tls_max) << tls_max;
  }
}

}  // namespace
}  // namespace olvio

/*
 * Tests the two ways a page reaches the local server, against a simulator running on loopback. The
 * resource proxy answers the webview's own requests with an AppResponse, while the HTTP bridge
 * takes an "http" message and posts its reply as a script. Both read the server address, the agent
 * and the config from one BridgeState, and both call its server_unreachable hook when no answer
 * came. Tests bring about failures by changing that state midway: another port, another
 * organisation or a new agent. What really reached the server is read from the simulator's
 * records, so a request that should have been stopped is seen to be absent.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "support/simulator_fixture.hpp"
#include "support/posted_scripts.hpp"
#include "support/build_origin.hpp"
#include "janela/app_request.hpp"
#include "janela/http_bridge.hpp"
#include "janela/resource_proxy.hpp"
#include "tls/agent.hpp"

namespace olvio {
namespace {

using namespace test;
using nlohmann::json;

// A BridgeState on the simulator, whose posted scripts wait in a queue without a waker.
class ServerFixture : public SimulatorTest {
 protected:
  // The base class comes first because it provides server_ and trust_. A failed ASSERT in it only
  // leaves that function, so without the check the lines below would go on to use a server that
  // may not have started.
  void SetUp() override {
    SimulatorTest::SetUp();
    if (HasFatalFailure()) return;
    state_.config = trust_.config;
    state_.agent = new_agent();
    ASSERT_TRUE(state_.agent);
    state_.proxy->set(EventProxy{queue_});
    // The hook only counts, so no watch runs in these tests. The count is never reset, and later
    // checks in a test build on the earlier ones.
    state_.server_unreachable = [this] { ++unreachable_; };
    point_at(server_->port);
  }

  // Each agent starts without pooled connections. A test that changes the expected organisation
  // needs a new one, or a connection accepted earlier could be used again without a new check.
  std::shared_ptr<ServerAgent> new_agent(AgentSettings settings = {}) const { return make_agent(trust_, settings); }

  // Only the address changes; the agent and its settings stay. A test can thus lose the server and
  // find it again on the same state.
  void point_at(std::uint16_t port) { state_.server_address->set(ServerAddress{{127, 0, 0, 1}, port}); }

  // Every script posted since the last call.
  std::vector<std::string> take_scripts() { return test::take_scripts(*queue_); }

  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
  BridgeState state_;
  std::atomic<int> unreachable_{0};  // calls of the watch's hook
};

// --- resource proxy ----------------------------------------------------------------

using ResourceProxy = ServerFixture;

TEST_F(ResourceProxy, PassesOnStatusTypeAndBodyOnly) {
  struct Case {
    const char* path;
    int status;
    const char* content_type;
    std::string body;
  };
  // The 201 row makes the server send Set-Cookie and Location, and neither may appear in the
  // answer. The 302 row shows that a redirect is handed over as it is, not followed. The Brotli
  // rows arrive decoded, and a missing type becomes application/octet-stream.
  const Case cases[] = {
      {"/nao-existe", 404, "application/json; charset=utf-8",
       R"({"erro": "não encontrado", "caminho": "/nao-existe"})"},
      {"/no-content-type", 200, "application/octet-stream", "sem tipo"},
      {"/enc/br", 200, "text/plain; charset=utf-8", ENCODED_TEXT},
      {"/enc/br-spaced", 200, "text/plain; charset=utf-8", ENCODED_TEXT},
      {"/redirect?to=/api/ping&code=302", 302, "text/plain; charset=utf-8", "redirecionado"},
      {"/api/status/201?type=text/x-teste&body=x&header=Set-Cookie:sessao%3D1&header=Location:/outro", 201,
       "text/x-teste", "x"},
      // Unreadable bodies: the server's status and type, nothing else.
      {"/enc/br-garbage", 200, "text/plain; charset=utf-8", ""},
      {"/truncated?length=1000&sent=10", 200, "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    const AppResponse answer = serve_app_path(state_, c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    // The list is compared whole, so an extra header fails just as a missing one does.
    const decltype(answer.headers) only{{"Content-Type", c.content_type}, {"Cache-Control", "no-store"}};
    EXPECT_EQ(answer.headers, only) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
  }

  // gzip is not undone, and its Content-Encoding is not passed on either.
  const AppResponse gzipped = serve_app_path(state_, "/enc/gzip");
  EXPECT_EQ(gzipped.status, 200);
  EXPECT_TRUE(gzipped.body.starts_with("\x1f\x8b"));
  // The two are the same pair as above, which leaves no room for Content-Encoding.
  EXPECT_EQ(gzipped.headers.size(), 2u);
}

TEST_F(ResourceProxy, AsksForThePathWithABareGet) {
  // A form post from the page reaches this worker as its address alone: the webview's
  // method and body are never forwarded.
  const char* targets[] = {
      "/api/echo?a=%41%2f&b=..%2F&&c=d+e;f=%zz&=",
      "/a/../api/./echo?q",
      "//dupla//barra?x=\"'<>`{}|^",
  };
  for (const char* target : targets) serve_app_path(state_, target);

  const auto requests = server_->records("request");
  // Fatal, because the loop below pairs requests with targets by index and would compare the wrong
  // ones if any were missing or doubled.
  ASSERT_EQ(requests.size(), std::size(targets));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["target"], targets[i]);
    EXPECT_EQ(requests[i]["method"], "GET");
    EXPECT_EQ(requests[i]["body_length"], 0);
    for (const auto& header : requests[i]["headers"]) {
      // A closed list, so cookies, a user agent or anything else added on the way would fail.
      const auto name = header[0].get<std::string>();
      EXPECT_TRUE(name == "Host" || name == "Accept") << targets[i] << ": " << name;
    }
  }
}

TEST_F(ResourceProxy, NoResponseIs502WithTheFailureText) {
  const auto text_of_502 = [&](const char* what) {
    const AppResponse answer = serve_app_path(state_, "/slow?before=5");
    EXPECT_EQ(answer.status, 502) << what;
    EXPECT_TRUE(answer.headers.empty()) << what;
    return answer.body;
  };

  // Both limits are short, 1.5 seconds and 1 second, so the slow path cannot answer in time.
  // Either wording of the timeout message is accepted.
  state_.agent = new_agent({std::chrono::milliseconds(1500), std::chrono::milliseconds(1000)});
  const std::string timeout = text_of_502("timeout");
  EXPECT_TRUE(timeout.find("timed out") != std::string::npos || timeout.find("timeout") != std::string::npos)
      << timeout;

  // A fresh pool: a pooled connection was verified with the organisation of its day.
  trust_.config->with_locked([&](Config& config) { config.org = pki_->other_org(); });
  state_.agent = new_agent();
  // The name in brackets is the organisation found in the server's certificate, not the one the
  // config now expects.
  EXPECT_EQ(text_of_502("refused certificate"), "servidor de outra organização (" + pki_->org() + ")");

  // The config still expects the other organisation, but that no longer matters: the connection is
  // refused before any certificate is seen.
  point_at(closed_port());
  const std::string refused = text_of_502("connection refused");
  EXPECT_TRUE(refused.starts_with("Failed to connect to 127.0.0.1 port")) << refused;
}

// Only a request the server did not answer calls the watch's hook; a page the window
// navigates to gets our reconnecting page then, a resource keeps the failure's text.
TEST_F(ResourceProxy, UnansweredPageGetsTheReconnectingPageAndStartsTheWatch) {
  const std::string page = test::ORIGIN + "mesas?x=1";
  for (const char* path : {"/", "/api/status/500", "/nao-existe", "/truncated?length=1000&sent=10"}) {
    // Taking a navigation uses it up, so the page is noted again on every pass. This is the pair
    // of steps that tells a page from a resource: first noted by the window, then claimed by its
    // request.
    note_page_navigation(state_, page);
    ASSERT_TRUE(take_page_navigation(state_, page));
    // ORIGIN already ends in a slash, so the path's own is dropped: "/nao-existe" is asked for as
    // ORIGIN + "nao-existe".
    EXPECT_NE(serve_app_uri(state_, test::ORIGIN + std::string(path).substr(1), true).status, 502);
  }
  EXPECT_EQ(unreachable_, 0) << "answers of any status are answers";
  EXPECT_EQ(state_.failed_page->copy(), std::nullopt);

  point_at(closed_port());
  // With false the request counts as a resource. The hook is still called, but the body stays
  // plain failure text and no page is remembered, since a window sent back to a script would show
  // its source.
  const AppResponse resource = serve_app_uri(state_, test::ORIGIN + "app.js", false);
  EXPECT_EQ(resource.status, 502);
  EXPECT_TRUE(resource.headers.empty());
  EXPECT_TRUE(resource.body.starts_with("Failed to connect to 127.0.0.1 port")) << resource.body;
  EXPECT_EQ(unreachable_, 1);
  EXPECT_EQ(state_.failed_page->copy(), std::nullopt) << "a resource is no page to go back to";

  // The fragment is kept in failed_page, although a server never gets to see it, so going back
  // lands on the same spot of the page.
  const AppResponse reconnecting = serve_app_uri(state_, page + "#mesa-7", true);
  EXPECT_EQ(reconnecting.status, 502);
  const decltype(reconnecting.headers) html{{"Content-Type", "text/html; charset=utf-8"},
                                            {"Cache-Control", "no-store"}};
  EXPECT_EQ(reconnecting.headers, html);
  EXPECT_NE(reconnecting.body.find("<h1>Servidor indisponível</h1>"), std::string::npos);
  EXPECT_NE(reconnecting.body.find("Tentando reconectar…"), std::string::npos);
  EXPECT_EQ(reconnecting.body.find("class=\"dark\""), std::string::npos);
  EXPECT_EQ(unreachable_, 2);
  EXPECT_EQ(state_.failed_page->copy(), page + "#mesa-7");

  // The theme is read when the page is built, so the change shows in the next answer without a new
  // state.
  trust_.config->with_locked([](Config& config) { config.dark = true; });
  EXPECT_NE(serve_app_uri(state_, page, true).body.find("<html lang=\"pt-BR\" class=\"dark\">"), std::string::npos);

  // The server is back: the page is its own again, and nothing is left to go back to.
  point_at(server_->port);
  // An answered page clears failed_page; otherwise the end of the watch would navigate away from a
  // page that works. The count of 3 below is the resource, the page and its dark version.
  EXPECT_EQ(serve_app_uri(state_, test::ORIGIN, true).status, 200);
  EXPECT_EQ(state_.failed_page->copy(), std::nullopt);
  EXPECT_EQ(unreachable_, 3);
}

TEST(PageNavigations, ARequestIsAPageOnlyOnceAndWithoutItsFragment) {
  BridgeState state;
  // Noted with its fragment but asked for without it. The miss on "b" must leave the entry in
  // place, and the first match must remove it.
  note_page_navigation(state, test::ORIGIN + "a#x");
  EXPECT_FALSE(take_page_navigation(state, test::ORIGIN + "b"));
  EXPECT_TRUE(take_page_navigation(state, test::ORIGIN + "a"));
  EXPECT_FALSE(take_page_navigation(state, test::ORIGIN + "a")) << "a fetch of the page's own address is a resource";
  // Twenty notes with no request in between. The oldest has to make way and the newest has to
  // stay, so navigations that never lead to a request cannot make the list grow without end.
  for (int i = 0; i < 20; ++i) note_page_navigation(state, test::ORIGIN + std::to_string(i));
  EXPECT_FALSE(take_page_navigation(state, test::ORIGIN + "0")) << "the list is bounded";
  EXPECT_TRUE(take_page_navigation(state, test::ORIGIN + "19"));
}

// A loopback port that listens but never accepts: a connection attempt to it stays
// in its queue, where the test can see it.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address has port 0, so the system picks a free one and getsockname reads it back. If any
    // step fails, port stays 0, which the test checks before relying on it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  // A listening socket is readable while a connection waits to be accepted. The zero timeout makes
  // this a look at the present moment, not a wait.
  bool connected_to() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

// Each address tries to bring in a host, user-info or port of its own where only the app's origin
// belongs. The shared pointer handed to the handler owns nothing: it only points at state_, so
// dropping the last copy does not delete the fixture's member.
TEST_F(ResourceProxy, AddressOutsideTheAppOriginReachesNoHost) {
  const Listener listener;
  ASSERT_NE(listener.port, 0);
  const std::string elsewhere = "127.0.0.1:" + std::to_string(listener.port);
  const std::string server = "127.0.0.1:" + std::to_string(server_->port);
  const std::string uris[] = {
      "olvio:@" + elsewhere + "/x",  // once: https://{server}olvio:@{elsewhere}/x, user-info and the page's host
      "olvio:@" + server + "/api/ping",
      "olvio:" + elsewhere + "/x",
      "olvio:/x",
      "olvio://" + elsewhere + "/x",
      "olvio://localhost@" + elsewhere + "/x",
      "olvio://localhost:" + std::to_string(listener.port) + "/x",
  };
  // Through the handler, as the webview calls it (this state outlives every worker).
  const std::shared_ptr<BridgeState> state(std::shared_ptr<void>(), &state_);
  for (const std::string& uri : uris) {
    // The answer comes through a callback that may run on another thread, so it is handed over
    // under a lock, with fresh variables for each address.
    std::mutex m;
    std::condition_variable cv;
    std::optional<AppResponse> answer;
    handle_app_request(state, uri, [&](AppResponse r) {
      std::lock_guard lock(m);
      answer = std::move(r);
      // Notified with the lock still held: the test cannot leave its wait and destroy cv before
      // this call is done with it.
      cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); })) << uri;
    EXPECT_EQ(answer->status, 400) << uri << ": " << answer->body;
    EXPECT_TRUE(answer->headers.empty()) << uri;
    EXPECT_EQ(answer->body, "endereco fora da origem do app") << uri;
  }
  // Connections that were never accepted would still show here. The simulator's handshake records,
  // failed ones included, cover the address that names the real server's port.
  EXPECT_FALSE(listener.connected_to());
  EXPECT_TRUE(server_->records("handshake").empty());  // not even a connection
  EXPECT_TRUE(server_->records("handshake_failed").empty());
}

// --- HTTP bridge -------------------------------------------------------------------

struct Reply {
  std::int64_t id = -1;
  int status = -1;
  std::optional<std::string> body;
  std::optional<std::string> error;
};

constexpr std::string_view REPLY_PREFIX = "window.__olvioHttpDone&&__olvioHttpDone(";

// The call's arguments are JSON literals, so the script reads back as a JSON array.
std::optional<Reply> parse_reply(const std::string& script) {
  // What is left between the prefix and the closing parenthesis is wrapped in brackets:
  // 42,200,"pong",null becomes [42,200,"pong",null]. Parsing without exceptions makes a broken
  // script end as nullopt, like one with the wrong number of arguments.
  if (!script.starts_with(REPLY_PREFIX) || !script.ends_with(")")) return std::nullopt;
  const auto args = json::parse(
      "[" + script.substr(REPLY_PREFIX.size(), script.size() - REPLY_PREFIX.size() - 1) + "]", nullptr, false);
  if (!args.is_array() || args.size() != 4) return std::nullopt;
  Reply reply{args[0].get<std::int64_t>(), args[1].get<int>(), std::nullopt, std::nullopt};
  if (args[2].is_string()) reply.body = args[2].get<std::string>();
  if (args[3].is_string()) reply.error = args[3].get<std::string>();
  return reply;
}

// A valid message whose fields a test can replace: update overwrites equal keys and adds new ones.
// Passing only a path keeps id 1, and passing nothing gives a plain request to /api/echo.
json http_message(json fields) {
  json message = {{"t", "http"}, {"id", 1}, {"path", "/api/echo"}};
  message.update(fields);
  return message;
}

using HttpBridge = ServerFixture;

TEST(HttpBridgeWithoutServer, IdIsASigned64BitIntegerElseZero) {
  auto queue = std::make_shared<EventQueue>();
  // The largest and smallest 64-bit values come back unchanged, and one past the largest falls to
  // 0 instead of wrapping to a negative number. Numbers written with a point or an exponent give 0
  // even when their value is whole, as in 42.0.
  BridgeState state;
  state.proxy->set(EventProxy{queue});
  const std::pair<const char*, const char*> cases[] = {
      {"42", "42"},
      {"-7", "-7"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "0"},
      {"18446744073709551616", "0"},
      {"1.0", "0"},
      {"42.0", "0"},
      {"1e2", "0"},
      {"-1E2", "0"},
      {"\"42\"", "0"},
      {"null", "0"},
      {"true", "0"},
      {"[42]", "0"},
  };
  for (auto [id, echoed] : cases) {
    // The id is pasted in as text, so the JSON parser decides what kind of number it is, just as
    // with a real message.
    const json message = json::parse(std::string(R"({"t":"http","path":"/api/ping","id":)") + id + "}");
    run_http_request(read_http_message(message), state);
    const auto events = queue->take();
    ASSERT_EQ(events.size(), 1u) << id;
    EXPECT_EQ(std::get<Script>(events[0]).text,
              std::string(REPLY_PREFIX) + echoed + ",0,null,\"servidor local não encontrado\")")
        << id;
  }

  // No server known: that answer comes first, whatever the path.
  for (const json& path : {json(""), json("api/ping"), json(5), json()}) {
    json message = {{"t", "http"}, {"id", 3}};
    if (!path.is_null()) message["path"] = path;
    run_http_request(read_http_message(message), state);
    const auto events = queue->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<Script>(events[0]).text,
              std::string(REPLY_PREFIX) + "3,0,null,\"servidor local não encontrado\")");
  }
}

TEST_F(HttpBridge, PingGivesExactlyThisScript) {
  run_http_request(read_http_message(
                       json{{"t", "http"}, {"id", 42}, {"method", "GET"}, {"path", "/api/ping"}, {"headers", "{}"}}),
                   state_);
  // The script is compared letter by letter, because the page depends on this exact form; most
  // bridge tests below only read its arguments.
  EXPECT_EQ(take_scripts(), std::vector<std::string>{"window.__olvioHttpDone&&__olvioHttpDone(42,200,\"pong\",null)"});
}

TEST_F(HttpBridge, PathMustStartWithASlash) {
  for (const json& path : {json(""), json("api/ping"), json(5), json()}) {
    json message = {{"t", "http"}, {"id", 9}};
    if (!path.is_null()) message["path"] = path;
    run_http_request(read_http_message(message), state_);
    EXPECT_EQ(take_scripts(), std::vector<std::string>{std::string(REPLY_PREFIX) + "9,0,null,\"caminho inválido\")"})
        << path.dump();
  }
  // The path is checked before anything is sent, so the simulator saw no request at all.
  EXPECT_TRUE(server_->records("request").empty());
}

TEST_F(HttpBridge, SendsMethodHeadersAndBodyAsTheMessageSays) {
  struct Case {
    const char* what;
    json fields;
    const char* method;
    std::map<std::string, std::string> sent;  // headers that must arrive with these values
    std::vector<std::string> not_sent;
    std::optional<std::string> body;  // absent: no body, so no Content-Length either
  };
  // Headers count only as a string holding a JSON object, and of that object only the members that
  // are strings. An object given directly, a JSON array or text that is not JSON adds no header
  // and is no error. The method is sent as written, so "post" stays in lower case.
  const Case cases[] = {
      {"lower-case method, string members only",
       {{"method", "post"},
        {"headers",
         json{{"X-A", "1"}, {"X-N", 5}, {"X-B", "dois"}, {"X-O", json::object()}, {"X-Nulo", nullptr}}.dump()},
        {"body", "olá \"mundo\""}},
       "post",
       {{"X-A", "1"}, {"X-B", "dois"}},
       {"X-N", "X-O", "X-Nulo"},
       "olá \"mundo\""},
      {"nothing given", json::object(), "GET", {}, {}, std::nullopt},
      {"method not a string, headers as an object, null body",
       {{"method", 7}, {"headers", json{{"X-A", "1"}}}, {"body", nullptr}},
       "GET",
       {},
       {"X-A"},
       std::nullopt},
      {"empty body is a body", {{"method", "PUT"}, {"headers", "não é json"}, {"body", ""}}, "PUT", {}, {}, ""},
      {"headers not an object, body not a string", {{"headers", "[\"X-A\"]"}, {"body", 5}}, "GET", {}, {"X-A"},
       std::nullopt},
      {"empty header value", {{"headers", R"({"X-Vazio":""})"}}, "GET", {{"X-Vazio", ""}}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    run_http_request(read_http_message(http_message(c.fields)), state_);
    const auto scripts = take_scripts();
    ASSERT_EQ(scripts.size(), 1u) << c.what;
    const auto reply = parse_reply(scripts[0]);
    ASSERT_TRUE(reply) << scripts[0];
    ASSERT_EQ(reply->status, 200) << c.what << ": " << reply->error.value_or("");
    // The echo path answers with the request it received, so these checks are on what arrived and
    // not on what was meant to be sent.
    const auto echo = json::parse(reply->body.value_or(""), nullptr, false);
    ASSERT_TRUE(echo.is_object()) << c.what;
    EXPECT_EQ(echo["method"], c.method) << c.what;
    std::map<std::string, std::string> received;
    for (const auto& header : echo["headers"]) received[header[0].get<std::string>()] = header[1].get<std::string>();
    for (const auto& [name, value] : c.sent) EXPECT_EQ(received[name], value) << c.what << ": " << name;
    for (const auto& name : c.not_sent) EXPECT_FALSE(received.contains(name)) << c.what << ": " << name;
    EXPECT_EQ(echo["body"], c.body.value_or("")) << c.what;
    // Content-Length tells an empty body from none: "" still sends a length of 0, while a null or
    // non-string body sends no such header.
    EXPECT_EQ(received.contains("Content-Length"), c.body.has_value()) << c.what;
    if (c.body) {
      // The length is in bytes: the first case has 11 characters but 12 bytes, because "á" takes
      // two.
      EXPECT_EQ(received["Content-Length"], std::to_string(c.body->size())) << c.what;
    }
  }
}

TEST_F(HttpBridge, RepliesWithTheServersAnswer) {
  // Any status is a success for the bridge, 404 and 500 included, and then the error is null. The
  // last row sends quotes, backslashes, line breaks and a tab through the script's JSON literal,
  // and they must come back unchanged.
  const std::tuple<const char*, int, std::string> cases[] = {
      {"/nao-existe", 404, R"({"erro": "não encontrado", "caminho": "/nao-existe"})"},
      {"/redirect?to=/api/ping", 302, "redirecionado"},
      {"/api/status/500?body=falhou", 500, "falhou"},
      {"/enc/br", 200, ENCODED_TEXT},
      // Each maximal invalid sequence becomes one U+FFFD.
      {"/invalid-utf8", 200, "inicio \uFFFD meio \uFFFD fim \uFFFD x \uFFFD\uFFFD\uFFFD ok"},
      {"/api/status/200?body=%22aspas%22%20%5Cbarra%5C%0Alinha%0D%0A%09fim", 200,
       "\"aspas\" \\barra\\\nlinha\r\n\tfim"},
  };
  for (const auto& [path, status, body] : cases) {
    run_http_request(read_http_message(http_message({{"path", path}})), state_);
    const auto scripts = take_scripts();
    ASSERT_EQ(scripts.size(), 1u) << path;
    const auto reply = parse_reply(scripts[0]);
    ASSERT_TRUE(reply) << scripts[0];
    EXPECT_EQ(reply->id, 1);
    EXPECT_EQ(reply->status, status) << path;
    EXPECT_EQ(reply->body, body) << path;
    EXPECT_EQ(reply->error, std::nullopt) << path;
  }
}

TEST_F(HttpBridge, FailuresReplyWithStatusZeroAndTheirText) {
  // Only the start of the error text is compared, as the rest may vary, for instance with the port
  // number in a refused connection.
  const auto expect_failure = [&](const char* path, const std::string& text_start) {
    run_http_request(read_http_message(http_message({{"path", path}})), state_);
    const auto scripts = take_scripts();
    ASSERT_EQ(scripts.size(), 1u) << path;
    const auto reply = parse_reply(scripts[0]);
    ASSERT_TRUE(reply) << scripts[0];
    EXPECT_EQ(reply->status, 0) << path;
    EXPECT_EQ(reply->body, std::nullopt) << path;
    EXPECT_TRUE(reply->error && reply->error->starts_with(text_start)) << path << ": " << scripts[0];
  };
  // Read errors: the server did answer 200, but the reply is a failure.
  expect_failure("/truncated?length=1000&sent=10", "transfer closed with 990 bytes remaining to read");
  expect_failure("/enc/br-garbage", "dados Brotli inválidos");

  trust_.config->with_locked([&](Config& config) { config.org = pki_->other_org(); });
  state_.agent = new_agent();  // no connection verified under the old organisation
  expect_failure("/api/ping", "servidor de outra organização (" + pki_->org() + ")");

  // Three requests have failed by now, yet the hook was called once.
  EXPECT_EQ(unreachable_, 1) << "read errors come after an answer; a refused certificate is none";

  point_at(closed_port());
  expect_failure("/api/ping", "Failed to connect to 127.0.0.1 port");
  EXPECT_EQ(unreachable_, 2);
}

TEST_F(HttpBridge, RefusesRequestsThatWouldBreakTheirFraming) {
  // Gives the headers as the page does, a JSON object in a string. Line breaks and zero bytes are
  // escaped in that text and become raw characters again when it is read, so the check meets the
  // real bytes.
  const auto headers = [](std::string name, std::string value) { return json{{name, value}}.dump(); };
  // Each text names the part at fault. Method and header names must be plain tokens, which rules
  // out spaces, colons, accents and an empty method, and header values may hold no CR, LF or zero
  // byte. The names that set the body's length are refused in any case, as "transfer-encoding"
  // shows.
  const std::pair<json, std::string> cases[] = {
      {{{"method", "GET /admin HTTP/1.1\r\nX-Injetado:"}}, "pedido inválido: método"},
      {{{"method", ""}}, "pedido inválido: método"},
      {{{"method", std::string("GET\0", 4)}}, "pedido inválido: método"},
      {{{"method", "GÉT"}}, "pedido inválido: método"},
      {{{"headers", headers("X Mau", "1")}}, "pedido inválido: cabeçalho X Mau"},
      {{{"headers", headers("X-A:", "1")}}, "pedido inválido: cabeçalho X-A:"},
      {{{"headers", headers("X-A", "1\r\nX-Injetado: 1")}}, "pedido inválido: cabeçalho X-A"},
      {{{"headers", headers("X-A", "1\nX-Injetado: 1")}}, "pedido inválido: cabeçalho X-A"},
      {{{"headers", headers("X-A", "1\rX-Injetado: 1")}}, "pedido inválido: cabeçalho X-A"},
      {{{"headers", headers("X-A", std::string("a\0b", 3))}}, "pedido inválido: cabeçalho X-A"},
      // A length of the page's own would let the body pass for the next request.
      {{{"headers", headers("Content-Length", "0")}, {"body", "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n"}},
       "pedido inválido: cabeçalho Content-Length"},
      {{{"headers", headers("transfer-encoding", "chunked")}, {"body", "x"}},
       "pedido inválido: cabeçalho transfer-encoding"},
      // The address is the HTTP client's to refuse.
      {{{"path", "/api/ping\r\nX-Injetado: 1"}}, "URL using bad/illegal format"},
      {{{"path", "/api/ping HTTP/1.1"}}, "URL using bad/illegal format"},
  };
  for (const auto& [fields, text] : cases) {
    // Each case changes one part of a request that would otherwise succeed, so the refusal can
    // only come from that part.
    run_http_request(read_http_message(http_message(fields)), state_);
    const auto scripts = take_scripts();
    ASSERT_EQ(scripts.size(), 1u) << fields.dump();
    const auto reply = parse_reply(scripts[0]);
    ASSERT_TRUE(reply) << scripts[0];
    EXPECT_EQ(reply->status, 0) << fields.dump();
    EXPECT_EQ(reply->body, std::nullopt) << fields.dump();
    EXPECT_TRUE(reply->error && reply->error->starts_with(text)) << fields.dump() << ": " << scripts[0];
  }
  // Looked at after all the cases: the error text alone would not show that nothing had left
  // before the refusal.
  EXPECT_TRUE(server_->records("request").empty()) << "a refused request was sent";
  // The page's own mistakes say nothing about the server.
  EXPECT_EQ(unreachable_, 0);
}

}  // namespace
}  // namespace olvio

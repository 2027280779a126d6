/*
 * Follows an app address from its text to an answer: request_path reduces it to a path and query
 * or refuses it, serve_app_path answers a path, serve_app_uri joins the two, and
 * handle_app_request delivers the answer through a callback on another thread. The states start
 * without a server address, so a path that would need the server gives 503 and the tests need no
 * network.
 */
#include "janela/app_request.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "base/assets.hpp"

namespace olvio {
namespace {

// The path is passed on byte for byte: escapes and ".." stay unresolved. A fragment is cut before
// a query is looked for, so "/p#f?x" gives "/p", and a missing path becomes "/", as in "/?q=1".
TEST(RequestPath, PathAndQueryAsReceived) {
  const std::pair<const char*, const char*> cases[] = {
      {"olvio://localhost/", "/"},
      {"olvio://localhost", "/"},
      {"olvio://localhost/__olvio/inicio", "/__olvio/inicio"},
      {"olvio://localhost/a%20b/../c?x=%41&y", "/a%20b/../c?x=%41&y"},
      {"olvio://localhost?q=1", "/?q=1"},
      {"olvio://localhost/p?q#frag", "/p?q"},
      {"olvio://localhost/p#f?x", "/p"},
  };
  for (auto [uri, path] : cases) EXPECT_EQ(request_path(uri), path) << uri;
}

TEST(RequestPath, OnlyLocalhostUnderTheAppSchemeWithAPath) {
  // An opaque address names no path: URL parsers read the text after the colon as
  // user-info and a host, which is how it once reached any host the page chose.
  const char* refused[] = {
      "olvio:@192.168.77.99:8080/x",
      "olvio:@192.168.77.99:8080",
      "olvio:/x",
      "olvio:x",
      "olvio:",
      "olvio:?q",
      "olvio:///x",
      "olvio://",
      "olvio://localhost:80/x",
      "olvio://localhost:/x",
      "olvio://user@localhost/x",
      "olvio://localhost@192.168.77.99:8080/x",
      "olvio://192.168.77.99:8080/x",
      "olvio://LOCALHOST/x",
      "olvio://localhost./x",
      "olvio://localhost.evil/x",
      "olvio://localhost\\@evil/x",
      "olvio://%6Cocalhost/x",
      "https://localhost/x",
      "olvi://localhost/x",
      "//localhost/x",
      "/x",
      "",
  };
  // A refusal is nullopt, not an empty path. The host must match exactly: other letter case, a
  // trailing dot, a port or an escaped letter is enough to refuse it.
  for (const char* uri : refused) EXPECT_EQ(request_path(uri), std::nullopt) << uri;
  EXPECT_EQ(request_path("OLVIO://localhost/x"), "/x");  // a scheme's letter case carries no meaning
}

TEST(ServeAppPath, FixedAnswers) {
  BridgeState state;
  auto page = serve_app_path(state, "/__olvio/inicio");
  EXPECT_EQ(page.status, 200);
  ASSERT_EQ(page.headers.size(), 1u);
  EXPECT_EQ(page.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  EXPECT_EQ(page.body, assets::LOADING_PAGE);

  // The loading page is matched on the whole string, so a query or a trailing slash already misses
  // it and falls through to the absent server.
  for (const char* path : {"/", "/__olvio/inicio?x=1", "/__olvio/inicio/", "/app.js"}) {
    auto none = serve_app_path(state, path);
    EXPECT_EQ(none.status, 503) << path;
    EXPECT_TRUE(none.headers.empty());
    EXPECT_EQ(none.body, "servidor local ainda nao encontrado");
    EXPECT_EQ(none.body.size(), 35u);
  }

  // The loading page does not depend on the server address.
  state.server_address->set(ServerAddress{{127, 0, 0, 1}, 1});
  EXPECT_EQ(serve_app_path(state, "/__olvio/inicio").status, 200);
}

TEST(ServeAppUri, RefusedAddressIs400WithoutLookingFurther) {
  BridgeState state;
  // Not even the loading page, and not the 503 of a missing server either.
  for (const char* uri : {"olvio:@127.0.0.1:9/x", "olvio:/__olvio/inicio", "olvio://evil/__olvio/inicio"}) {
    const AppResponse answer = serve_app_uri(state, uri);
    EXPECT_EQ(answer.status, 400) << uri;
    EXPECT_TRUE(answer.headers.empty()) << uri;
    EXPECT_EQ(answer.body, "endereco fora da origem do app") << uri;
  }
  // The same path under the right origin gets 200, which shows that the refusals above came from
  // the address and not from the path.
  EXPECT_EQ(serve_app_uri(state, "olvio://localhost/__olvio/inicio").status, 200);
}

TEST(HandleAppRequest, AnswersOnceFromAWorker) {
  auto state = std::make_shared<BridgeState>();
  std::mutex m;
  std::condition_variable cv;
  std::vector<AppResponse> answers;
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  handle_app_request(state, "olvio://localhost/x", [&](AppResponse r) {
    std::lock_guard lock(m);
    worker = std::this_thread::get_id();
    answers.push_back(std::move(r));
    cv.notify_all();
  });
  std::unique_lock lock(m);
  // The predicate also covers an answer that came before the wait began, and the time limit turns
  // a lost answer into a failure instead of a hang. The lock is held again afterwards, so the
  // reads below are guarded.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !answers.empty(); }));
  EXPECT_EQ(answers[0].status, 503);
  EXPECT_TRUE(worker != caller);
}

}  // namespace
}  // namespace olvio

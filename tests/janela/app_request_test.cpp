#include "janela/app_request.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <string>

#include "base/assets.hpp"
#include "janela/app_origin.hpp"
#include "support/build_origin.hpp"

namespace olvio {
namespace {

using test::HOST;
using test::ORIGIN;
using test::SCHEME;
using test::upper;

// The host with its first letter percent-encoded ("%6Cocalhost").
std::string encoded_host() {
  char first[4];
  std::snprintf(first, sizeof first, "%%%02X", static_cast<unsigned char>(HOST.front()));
  return first + HOST.substr(1);
}

TEST(RequestPath, PathAndQueryAsReceived) {
  const std::pair<std::string, const char*> cases[] = {
      {ORIGIN, "/"},
      {SCHEME + "://" + HOST, "/"},
      {ORIGIN + "__olvio/inicio", "/__olvio/inicio"},
      {ORIGIN + "a%20b/../c?x=%41&y", "/a%20b/../c?x=%41&y"},
      {SCHEME + "://" + HOST + "?q=1", "/?q=1"},
      {ORIGIN + "p?q#frag", "/p?q"},
      {ORIGIN + "p#f?x", "/p"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(request_path(uri), path) << uri;
}

TEST(RequestPath, OnlyLocalhostUnderTheAppSchemeWithAPath) {
  // An opaque address names no path: URL parsers read the text after the colon as
  // user-info and a host, which is how it once reached any host the page chose.
  const std::string other_scheme = SCHEME == "https" ? "http" : "https";
  const std::string refused[] = {
      SCHEME + ":@192.168.77.99:8080/x",
      SCHEME + ":@192.168.77.99:8080",
      SCHEME + ":/x",
      SCHEME + ":x",
      SCHEME + ":",
      SCHEME + ":?q",
      SCHEME + ":///x",
      SCHEME + "://",
      SCHEME + "://" + HOST + ":80/x",
      SCHEME + "://" + HOST + ":/x",
      SCHEME + "://user@" + HOST + "/x",
      SCHEME + "://" + HOST + "@192.168.77.99:8080/x",
      SCHEME + "://192.168.77.99:8080/x",
      SCHEME + "://" + upper(HOST) + "/x",
      SCHEME + "://" + HOST + "./x",
      SCHEME + "://" + HOST + ".evil/x",
      SCHEME + "://" + HOST + "\\@evil/x",
      SCHEME + "://" + encoded_host() + "/x",
      other_scheme + "://" + HOST + "/x",
      SCHEME.substr(0, SCHEME.size() - 1) + "://" + HOST + "/x",
      "//" + HOST + "/x",
      "/x",
      "",
  };
  for (const std::string& uri : refused) EXPECT_EQ(request_path(uri), std::nullopt) << uri;
  // A scheme's letter case carries no meaning.
  EXPECT_EQ(request_path(upper(SCHEME) + "://" + HOST + "/x"), "/x");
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
  for (const std::string& uri : {SCHEME + ":@127.0.0.1:9/x", SCHEME + ":/__olvio/inicio",
                                 SCHEME + "://evil/__olvio/inicio"}) {
    const AppResponse answer = serve_app_uri(state, uri);
    EXPECT_EQ(answer.status, 400) << uri;
    EXPECT_TRUE(answer.headers.empty()) << uri;
    EXPECT_EQ(answer.body, "endereco fora da origem do app") << uri;
  }
  EXPECT_EQ(serve_app_uri(state, ORIGIN + "__olvio/inicio").status, 200);
}

TEST(HandleAppRequest, AnswersOnceFromAWorker) {
  auto state = std::make_shared<BridgeState>();
  std::mutex m;
  std::condition_variable cv;
  std::vector<AppResponse> answers;
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  handle_app_request(state, ORIGIN + "x", [&](AppResponse r) {
    std::lock_guard lock(m);
    worker = std::this_thread::get_id();
    answers.push_back(std::move(r));
    cv.notify_all();
  });
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !answers.empty(); }));
  EXPECT_EQ(answers[0].status, 503);
  EXPECT_TRUE(worker != caller);
}

}  // namespace
}  // namespace olvio

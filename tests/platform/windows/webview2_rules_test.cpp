// The WebView2 host's own rules, without a runtime: what a navigation of the
// https://olvio.localhost/ build turns into, which page may post messages, the
// response headers and reason phrases, the failure texts, and the COM objects'
// reference counting.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "janela/app_origin.hpp"
#include "janela/navigation.hpp"
#include "platform/windows/webview2_com.hpp"
#include "platform/windows/webview2_rules.hpp"

namespace olvio::platform {
namespace {

TEST(WebView2Rules, NavigationsOfThePageFollowTheRulesAndTheGesture) {
  const struct {
    std::string uri;
    bool gesture;
    bool cancel;
    bool open_outside;
  } cases[] = {
      {"https://olvio.localhost/__olvio/inicio", false, false, false},
      {"https://olvio.localhost/mesas?x=1", true, false, false},
      {"about:blank", false, false, false},
      {"data:text/html,oi", false, false, false},
      {"blob:https://olvio.localhost/0f1e", false, false, false},
      {"https://example.com/", true, true, true},
      {"https://example.com/", false, true, false},
      {"http://example.com/", true, true, true},
      {"mailto:a@example.com", true, true, true},
      {"tel:+5511999999999", true, true, true},
      // A look-alike host is outside the origin: the default handler, on a gesture only.
      {"https://olvio.localhost.example.com/", false, true, false},
      {"file:///C:/Windows/System32/calc.exe", true, true, false},
      {"smb://servidor/pasta", true, true, false},
      {"ms-settings:privacy", true, true, false},
  };
  for (const auto& c : cases) {
    const NavigationAction action = navigation_action(decide_navigation(c.uri), c.gesture);
    EXPECT_EQ(action.cancel, c.cancel) << c.uri;
    EXPECT_EQ(action.open_outside, c.open_outside) << c.uri << " gesture " << c.gesture;
  }
}

TEST(WebView2Rules, NewWindowsNeverOpenAndGoOutsideOnlyOnAGesture) {
  const struct {
    std::string uri;
    bool gesture;
    bool open_outside;
  } cases[] = {
      {"https://example.com/", true, true},
      {"https://example.com/", false, false},
      {"https://olvio.localhost/relatorio", true, true},
      {"file:///C:/a.txt", true, false},
  };
  for (const auto& c : cases) {
    const NavigationAction action = navigation_action(decide_new_window(c.uri), c.gesture);
    EXPECT_TRUE(action.cancel) << c.uri;
    EXPECT_EQ(action.open_outside, c.open_outside) << c.uri << " gesture " << c.gesture;
  }
}

TEST(WebView2Rules, OnlyTheAppOriginsPagesPostMessages) {
  const std::string origin(APP_ORIGIN);
  ASSERT_EQ(origin, "https://olvio.localhost/");
  EXPECT_EQ(app_request_filter(origin), "https://olvio.localhost/*");
  const struct {
    std::string sender;
    std::string page;
    bool heard;
  } cases[] = {
      {"https://olvio.localhost/__olvio/inicio", "https://olvio.localhost/__olvio/inicio", true},
      {"https://olvio.localhost/", "https://olvio.localhost/pedidos", true},
      {"https://example.com/", "https://olvio.localhost/", false},
      // The view already names an outside address while the old page still runs.
      {"https://olvio.localhost/", "https://example.com/", false},
      {"https://olvio.localhost.example.com/", "https://olvio.localhost/", false},
      {"http://olvio.localhost/", "https://olvio.localhost/", false},
      {"about:blank", "https://olvio.localhost/", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_message(c.sender, c.page, origin), c.heard) << c.sender << " on " << c.page;
  EXPECT_FALSE(accepts_message("https://olvio.localhost/", "https://olvio.localhost/", ""));
}

TEST(WebView2Rules, HeadersAreCrlfLinesAndNeverAddLinesOfTheirOwn) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(response_header_lines({}), "");
  EXPECT_EQ(response_header_lines(Headers{{"Content-Type", "text/html; charset=utf-8"}}),
            "Content-Type: text/html; charset=utf-8");
  EXPECT_EQ(response_header_lines(Headers{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}),
            "Content-Type: application/json\r\nCache-Control: no-store");
  // A server's value that carries a line break would smuggle in a header of its own.
  EXPECT_EQ(response_header_lines(Headers{{"Content-Type", "text/html\r\nSet-Cookie: a=b"}, {"Cache-Control", "no-store"}}),
            "Cache-Control: no-store");
  EXPECT_EQ(response_header_lines(Headers{{"Content-Type", "text/html\rX: y"}, {"Content-Type\n", "a"}, {"", "b"},
                                          {"Content-Type", std::string("a\0b", 3)}}),
            "");
}

TEST(WebView2Rules, ReasonPhrases) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"},           {404, "Not Found"},    {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {302, "Found"},        {299, "Successful"},   {418, "Client Error"}, {599, "Server Error"},
      {600, ""},             {99, ""},              {0, ""},               {-404, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(WebView2Rules, FailureTextsStartAsThePromptSaysAndShowTheCode) {
  EXPECT_EQ(webview2_error("CreateCoreWebView2EnvironmentWithOptions", static_cast<long>(0x80070002), "File not found."),
            "WebView2 error: CreateCoreWebView2EnvironmentWithOptions: 0x80070002 (File not found.)");
  EXPECT_EQ(webview2_error("Navigate", static_cast<long>(0x80004005), ""), "WebView2 error: Navigate: 0x80004005");
}

TEST(WebView2Rules, DocumentScriptsRunInTheTopDocumentOnly) {
  EXPECT_EQ(ipc_channel_script(),
            "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: s=> "
            "window.chrome.webview.postMessage(s) }) });");
  // A script ending in a line comment still closes its block.
  EXPECT_EQ(top_document_only("f(); // fim"), "if (window.top === window) {\nf(); // fim\n}");
}

TEST(WebView2Com, GuidsFromTheirTextInMemoryOrder) {
  EXPECT_TRUE(IsEqualGUID(guid_from_text("00000000-0000-0000-C000-000000000046"), IID_IUnknown));
  constexpr GUID guid = guid_from_text("97E9FBD9-646A-4B75-8682-149B71DACE59");
  EXPECT_EQ(guid.Data1, 0x97E9FBD9u);
  EXPECT_EQ(guid.Data2, 0x646A);
  EXPECT_EQ(guid.Data3, 0x4B75);
  const unsigned char tail[8] = {0x86, 0x82, 0x14, 0x9B, 0x71, 0xDA, 0xCE, 0x59};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(guid.Data4[i], tail[i]) << i;
}

// The handler's body records when it is destroyed, which happens with the object.
struct Probe {
  bool* destroyed;
  int* calls;
  bool throws = false;
  Probe(bool* d, int* c, bool t) : destroyed(d), calls(c), throws(t) {}
  Probe(Probe&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)), calls(other.calls), throws(other.throws) {}
  ~Probe() {
    if (destroyed != nullptr) *destroyed = true;
  }
  HRESULT operator()(HRESULT, LPCWSTR) const {
    ++*calls;
    if (throws) throw std::runtime_error("no");
    return S_OK;
  }
};

TEST(WebView2Com, HandlersCountReferencesAndAnswerForTheirInterfaceOnly) {
  bool destroyed = false;
  int calls = 0;
  {
    ComRef<ICoreWebView2ExecuteScriptCompletedHandler> handler =
        make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(Probe(&destroyed, &calls, false));
    ASSERT_TRUE(handler);
    ComRef<IUnknown> unknown;
    ASSERT_EQ(handler->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.put())), S_OK);
    ComRef<ICoreWebView2ExecuteScriptCompletedHandler> same;
    ASSERT_EQ(handler->QueryInterface(IID_ICoreWebView2ExecuteScriptCompletedHandler,
                                      reinterpret_cast<void**>(same.put())),
              S_OK);
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(handler->QueryInterface(IID_ICoreWebView2NavigationStartingEventHandler, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(handler->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(same->Invoke(S_OK, L"null"), S_OK);
    EXPECT_EQ(calls, 1);
    handler.reset();
    unknown.reset();
    EXPECT_FALSE(destroyed);  // "same" still holds it
  }
  EXPECT_TRUE(destroyed);

  // A reference taken over is not counted twice; one added is.
  bool adopted_destroyed = false;
  auto* raw = new Handler<ICoreWebView2ExecuteScriptCompletedHandler, Probe>(Probe(&adopted_destroyed, &calls, false));
  {
    auto adopted = ComRef<ICoreWebView2ExecuteScriptCompletedHandler>::adopt(raw);
    ComRef<ICoreWebView2ExecuteScriptCompletedHandler> added(raw);
    ComRef<ICoreWebView2ExecuteScriptCompletedHandler> moved(std::move(added));
    EXPECT_FALSE(added);
  }
  EXPECT_TRUE(adopted_destroyed);

  bool thrower_destroyed = false;
  auto thrower = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(Probe(&thrower_destroyed, &calls, true));
  EXPECT_EQ(thrower->Invoke(S_OK, L"null"), E_UNEXPECTED);
  thrower.reset();
  EXPECT_TRUE(thrower_destroyed);
}

}  // namespace
}  // namespace olvio::platform

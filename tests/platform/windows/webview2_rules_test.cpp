// The WebView2 host's own rules, without a runtime: the request filter of the
// https://olvio.localhost/ build, the response headers and reason phrases, the
// failure texts, and the COM objects' reference counting. What both webviews decide
// is tested in tests/platform/webview_rules_test.cpp.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "janela/app_origin.hpp"
#include "platform/windows/webview2_com.hpp"
#include "platform/windows/webview2_rules.hpp"

namespace olvio::platform {
namespace {

// Pins exact outputs of the host's text helpers, then checks GUID parsing and the lifetime of COM
// handlers. The text tests compare whole strings, so a change in spacing or punctuation fails
// them. The handler test wraps a Probe, whose destructor sets a flag outside the object, and so
// sees the moment the last reference goes. References are held by ComRef, and scopes and resets
// decide the order in which they are released.
TEST(WebView2Rules, TheFilterTakesEveryAddressUnderTheOrigin) {
  const std::string origin(APP_ORIGIN);
  ASSERT_EQ(origin, "https://olvio.localhost/");
  EXPECT_EQ(app_request_filter(origin), "https://olvio.localhost/*");
}

// CRLF stands between headers, with none after the last. A header with a forbidden character is
// dropped whole rather than cut or escaped, and the others are kept.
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
  // One case each: a lone CR in the value, a line feed in the name, an empty name, and a NUL in
  // the value. The explicit length 3 keeps the bytes after the NUL.
  EXPECT_EQ(response_header_lines(Headers{{"Content-Type", "text/html\rX: y"}, {"Content-Type\n", "a"}, {"", "b"},
                                          {"Content-Type", std::string("a\0b", 3)}}),
            "");
}

TEST(WebView2Rules, ReasonPhrases) {
  // Some codes have a phrase of their own; others fall back to their class, as 299 and 418 do.
  // Numbers outside the classes, such as 99, 600 or -404, give an empty phrase.
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"},           {404, "Not Found"},    {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {302, "Found"},        {299, "Successful"},   {418, "Client Error"}, {599, "Server Error"},
      {600, ""},             {99, ""},              {0, ""},               {-404, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(WebView2Rules, FailureTextsStartAsThePromptSaysAndShowTheCode) {
  // long has 32 bits on Windows, so this code is negative, yet it must print as eight hexadecimal
  // digits. With an empty description the parentheses go too.
  EXPECT_EQ(webview2_error("CreateCoreWebView2EnvironmentWithOptions", static_cast<long>(0x80070002), "File not found."),
            "WebView2 error: CreateCoreWebView2EnvironmentWithOptions: 0x80070002 (File not found.)");
  EXPECT_EQ(webview2_error("Navigate", static_cast<long>(0x80004005), ""), "WebView2 error: Navigate: 0x80004005");
}

TEST(WebView2Rules, DocumentScriptsRunInTheTopDocumentOnly) {
  // defineProperty leaves the property read-only by default and freeze does the same for the
  // object, so page scripts cannot replace postMessage.
  EXPECT_EQ(ipc_channel_script(),
            "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: s=> "
            "window.chrome.webview.postMessage(s) }) });");
  // A script ending in a line comment still closes its block.
  EXPECT_EQ(top_document_only("f(); // fim"), "if (window.top === window) {\nf(); // fim\n}");
}

TEST(WebView2Com, GuidsFromTheirTextInMemoryOrder) {
  EXPECT_TRUE(IsEqualGUID(guid_from_text("00000000-0000-0000-C000-000000000046"), IID_IUnknown));
  // constexpr makes the compiler do the parsing. The first three groups become integers, while the
  // last two are eight bytes kept in the order written.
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
  // Taking the flag pointer away from the source keeps a moved-from temporary from reporting
  // destruction while the handler still lives.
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
    // Starts as a non-null value to show that a refused QueryInterface clears the pointer.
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
  // The new object starts with one reference, which adopt takes over. The constructor adds a
  // second and the move only transfers it, so the two releases at the end of the scope reach zero.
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
  // The exception must become an HRESULT inside Invoke and not cross the COM call, and the
  // reference count must still come out right afterwards.
  EXPECT_EQ(thrower->Invoke(S_OK, L"null"), E_UNEXPECTED);
  thrower.reset();
  EXPECT_TRUE(thrower_destroyed);
}

}  // namespace
}  // namespace olvio::platform

// The environment, controller and webview a host sees, the event-argument objects
// the test's events carry, and the response objects the host builds. No browser:
// navigation only moves the source and asks the host for the top document.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <sstream>
#include <thread>

#include "standin.hpp"

namespace standin {

namespace {

// One constant serves both browser_version() and Environment.get_BrowserVersionString, so the
// version a host asks for before and after it has an environment cannot differ.
constexpr std::string_view VERSION = "1.0.0.0-standin";

// Strings leave through co_string, whose copy belongs to the caller. A null copy is how failure
// shows, and it becomes E_OUTOFMEMORY; a null out pointer is refused before anything is allocated.
HRESULT give(LPWSTR* out, std::string_view text) {
  if (!out) return E_POINTER;
  *out = co_string(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Both parameters must deduce the same T. A bool passed for a BOOL* therefore needs the explicit
// give<BOOL>, while a std::string passed for an LPWSTR* fails deduction here and falls to the
// string overload above.
template <class T>
HRESULT give(T* out, T value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

template <class I>
HRESULT give_object(I** out, I* object) {
  if (!out) return E_POINTER;
  *out = object;
  if (object) object->AddRef();
  return S_OK;
}

// Scripts between an accepted ExecuteScript and its completion. The count is for the whole
// process, not for one view, and the IsUserInitiated getters of the navigation and new-window
// arguments read it. It is atomic, so it can be read from whichever thread calls them.
std::atomic<int> g_scripts_running{0};
int scripts_running() { return g_scripts_running.load(); }

// Header names compare without regard to case. The sizes are compared first because std::equal
// with three iterators reads as many characters of b as a has. The casts to unsigned char matter
// because tolower is undefined for negative values, which a plain char above 0x7F can have.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Eight hex digits with the prefix take ten characters and a terminator, so the buffer of 16 is
// enough. E_ACCESSDENIED, for example, becomes "0x80070005".
std::string hresult_text(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// "Name: value" lines, as CreateWebResourceResponse takes them; CRLF or LF.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Cuts one line per turn and keeps order and repeated names. "A: 1\r\nB:2" is cut at offset 5,
// loses its '\r' and gives {A, 1}; the rest has no line feed, so its end is the text's own size,
// 3, and gives {B, 2}. Empty lines are skipped, and a line without a colon becomes a name with an
// empty value.
HeaderList parse_headers(std::string_view text) {
  HeaderList out;
  while (!text.empty()) {
    // Without a line feed find returns npos, and min turns that into the end of the text. The same
    // clamp on the next remove_prefix keeps it from cutting past the end on the last line.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon), value;
    if (colon != std::string_view::npos) value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

// Each header becomes a two-element array and not an object member, so that repeated names and
// their order survive in the report.
Json header_json(const HeaderList& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers) out.push_back({name, value});
  return out;
}

// zlib's CRC-32 (the reflected 0xEDB88320 polynomial), as the test's zlib.crc32 computes it.
std::uint32_t crc32(std::string_view bytes) {
  // The table is built once, at the first call, by a function-local static, whose initialisation
  // the language makes thread-safe. That counts here because the sum is computed on the reader
  // thread of Response::read_out.
  static const auto TABLE = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      // Entry i is the remainder of the single byte i: eight shifts to the right, with the
      // polynomial mixed in whenever the bit shifted out was 1. Entry 0 stays 0 since no set bit
      // ever leaves it.
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return table;
  }();
  // The register starts with all bits set and is inverted at the end. For an empty body the loop
  // does not run, and 0xFFFFFFFF ^ 0xFFFFFFFF gives 0.
  std::uint32_t crc = 0xFFFFFFFFu;
  // Reading the bytes as unsigned char keeps values from 0x80 up from being sign-extended, which
  // would spoil the upper bits of the exclusive or.
  for (unsigned char byte : bytes) crc = TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Filters are matched as the runtime documents them: "*" stands for any text.
bool glob_matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  // The star tries each length from nothing to the whole rest and succeeds at the first that lets
  // the remaining pattern match. For "a*c" against "abc" the star first takes nothing and "c"
  // fails on "bc"; then it takes "b" and "c" matches. The bound is inclusive, so a star at the end
  // of the pattern also matches an empty rest.
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip)
      if (glob_matches(pattern.substr(1), text.substr(skip))) return true;
    return false;
  }
  // Any other character must equal the text's exactly, case included, and pattern and text must
  // run out together: a pattern without a star matches nothing but itself.
  return !text.empty() && pattern.front() == text.front() && glob_matches(pattern.substr(1), text.substr(1));
}

// Accepts a number or one of the names below. A number is cast as it is, with no check that the
// enumeration has it, so a test can send a value without a name here. A name not in the table,
// null or a value of another type gives the fallback.
COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_from(const Json& value, COREWEBVIEW2_WEB_RESOURCE_CONTEXT fallback) {
  static const std::pair<const char*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT> NAMES[] = {
      {"all", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL},       {"document", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT},
      {"stylesheet", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET}, {"image", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE},
      {"media", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MEDIA},   {"font", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT},
      {"script", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT}, {"xhr", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST},
      {"fetch", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},   {"other", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER},
  };
  if (value.is_number_integer()) return static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(value.get<int>());
  if (value.is_string())
    for (const auto& [name, context] : NAMES)
      if (value.get<std::string>() == name) return context;
  return fallback;
}

// ---------------------------------------------------------------------------------
// Headers and their iterator.

class HeadersIterator : public Object<ICoreWebView2HttpHeadersCollectionIterator, IID_ICoreWebView2HttpHeadersCollectionIterator> {
 public:
  explicit HeadersIterator(HeaderList headers) : Object("HttpHeadersCollectionIterator"), headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    record("HttpHeadersCollectionIterator.GetCurrentHeader");
    // Past the last header there is nothing to return, and the call fails before either out
    // parameter is written.
    if (at_ >= headers_.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
    if (HRESULT hr = give(name, headers_[at_].first); FAILED(hr)) return hr;
    return give(value, headers_[at_].second);
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override { return give<BOOL>(has, at_ < headers_.size()); }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has_next) override {
    // The position stops at the size of the list, so calling MoveNext again at the end is harmless
    // and keeps answering FALSE.
    if (at_ < headers_.size()) ++at_;
    return give<BOOL>(has_next, at_ < headers_.size());
  }

 private:
  HeaderList headers_;
  std::size_t at_ = 0;
};

// The shared lookup behind Contains, GetHeader and GetHeaders of both header classes. It copies
// every header of that name in its original order, so front() is the earliest one and an empty
// result means the name is absent.
HeaderList matching(const HeaderList& headers, std::string_view name) {
  HeaderList out;
  for (const auto& header : headers)
    if (same_name(header.first, name)) out.push_back(header);
  return out;
}

// The request's header collection, held as a plain ordered list that may contain a name more than
// once. The lookups and changes record themselves before they check their arguments, so calls that
// fail are seen by the test too.
class RequestHeaders : public Object<ICoreWebView2HttpRequestHeaders, IID_ICoreWebView2HttpRequestHeaders> {
 public:
  explicit RequestHeaders(HeaderList headers) : Object("HttpRequestHeaders"), headers_(std::move(headers)) {
    keep_for_life();
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    record("HttpRequestHeaders.GetHeader", {{"name", utf8(name)}});
    auto found = matching(headers_, utf8(name));
    if (found.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    // Where a name occurs more than once GetHeader gives the first value; GetHeaders is the way to
    // the rest.
    return give(value, found.front().second);
  }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) override {
    record("HttpRequestHeaders.GetHeaders", {{"name", utf8(name)}});
    // The reference a new object starts with passes straight to the caller, so there is no AddRef
    // here, unlike in give_object, which hands out an object that something else also holds.
    if (!out) return E_POINTER;
    *out = new HeadersIterator(matching(headers_, utf8(name)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
    record("HttpRequestHeaders.Contains", {{"name", utf8(name)}});
    return give<BOOL>(contains, !matching(headers_, utf8(name)).empty());
  }
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
    record("HttpRequestHeaders.SetHeader", {{"name", utf8(name)}, {"value", utf8(value)}});
    // All headers of that name go, whatever their case, and one new entry goes to the end. Setting
    // ACCEPT on [accept, X, Accept] leaves [X, ACCEPT], so a replaced header loses its place in
    // the order.
    std::erase_if(headers_, [&](const auto& h) { return same_name(h.first, utf8(name)); });
    headers_.emplace_back(utf8(name), utf8(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
    record("HttpRequestHeaders.RemoveHeader", {{"name", utf8(name)}});
    // Removing a name that is not there changes nothing and still returns S_OK.
    std::erase_if(headers_, [&](const auto& h) { return same_name(h.first, utf8(name)); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
    record("HttpRequestHeaders.GetIterator");
    if (!out) return E_POINTER;
    *out = new HeadersIterator(headers_);
    return S_OK;
  }

 private:
  HeaderList headers_;
};

// The response's counterpart of RequestHeaders. Hosts can add to it but not replace or remove, and
// list() gives Response::read_out the headers as they stand at that moment.
class ResponseHeaders : public Object<ICoreWebView2HttpResponseHeaders, IID_ICoreWebView2HttpResponseHeaders> {
 public:
  explicit ResponseHeaders(HeaderList headers) : Object("HttpResponseHeaders"), headers_(std::move(headers)) {
    keep_for_life();
  }
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    record("HttpResponseHeaders.AppendHeader", {{"name", utf8(name)}, {"value", utf8(value)}});
    // Appending keeps earlier headers of the same name, as fields such as Set-Cookie need. The
    // addition shows in the report's "headers" but not in "headers_text", which stays the text the
    // response was created with.
    headers_.emplace_back(utf8(name), utf8(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
    record("HttpResponseHeaders.Contains", {{"name", utf8(name)}});
    return give<BOOL>(contains, !matching(headers_, utf8(name)).empty());
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    record("HttpResponseHeaders.GetHeader", {{"name", utf8(name)}});
    auto found = matching(headers_, utf8(name));
    if (found.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return give(value, found.front().second);
  }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) override {
    record("HttpResponseHeaders.GetHeaders", {{"name", utf8(name)}});
    if (!out) return E_POINTER;
    *out = new HeadersIterator(matching(headers_, utf8(name)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
    record("HttpResponseHeaders.GetIterator");
    if (!out) return E_POINTER;
    *out = new HeadersIterator(headers_);
    return S_OK;
  }
  const HeaderList& list() const { return headers_; }

 private:
  HeaderList headers_;
};

// ---------------------------------------------------------------------------------
// Requests and responses.

class Request : public Object<ICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
 public:
  Request(std::string uri, std::string method, HeaderList headers)
      : Object("WebResourceRequest"), uri_(std::move(uri)), method_(std::move(method)),
        headers_(new RequestHeaders(std::move(headers))) {
    keep_for_life();
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    record("WebResourceRequest.get_Uri");
    return give(uri, uri_);
  }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
    record("WebResourceRequest.put_Uri", {{"uri", utf8(uri)}});
    uri_ = utf8(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    record("WebResourceRequest.get_Method");
    return give(method, method_);
  }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
    record("WebResourceRequest.put_Method", {{"method", utf8(method)}});
    method_ = utf8(method);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    record("WebResourceRequest.get_Content");
    return give<IStream*>(content, nullptr);  // no body: the test's requests are GETs
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return not_implemented("WebResourceRequest.put_Content"); }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    record("WebResourceRequest.get_Headers");
    // Each call hands out the same header object, so a change made through one pointer is visible
    // through the next.
    return give_object<ICoreWebView2HttpRequestHeaders>(headers, headers_);
  }

 private:
  std::string uri_, method_;
  RequestHeaders* headers_;
};

// The answer a host builds with CreateWebResourceResponse and passes to put_Response. The host can
// still change it through the setters until ResourceArgs::finish calls read_out, which turns its
// state into the report.
class Response : public Object<ICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
 public:
  // The header list is parsed from the member headers_text_, since the parameter of nearly the
  // same name has been moved from by then. Members are initialised in the order of their
  // declaration, so headers_text_ must stay declared before headers_.
  Response(IStream* content, int status, std::string reason, std::string headers_text)
      : Object("WebResourceResponse"), content_(content), status_(status), reason_(std::move(reason)),
        headers_text_(std::move(headers_text)), headers_(new ResponseHeaders(parse_headers(headers_text_))) {
    // The response keeps its own reference to the stream, because the host may release its pointer
    // as soon as the response is created. A null stream is allowed and means there is no body.
    if (content_) content_->AddRef();
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    record("WebResourceResponse.get_Content");
    return give_object<IStream>(content, content_);
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    record("WebResourceResponse.put_Content", {{"null", content == nullptr}});
    // The new stream is referenced before the old one is released. When both are the same object,
    // the other order could drop its last reference and leave content_ pointing at a destroyed
    // stream.
    if (content) content->AddRef();
    if (content_) content_->Release();
    content_ = content;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override {
    record("WebResourceResponse.get_Headers");
    return give_object<ICoreWebView2HttpResponseHeaders>(headers, headers_);
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override { return give(status, status_); }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    record("WebResourceResponse.put_StatusCode", {{"status", status}});
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override { return give(reason, reason_); }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    record("WebResourceResponse.put_ReasonPhrase", {{"reason", utf8(reason)}});
    reason_ = utf8(reason);
    return S_OK;
  }

  // What the browser would get: the stream read to its end from where the host left
  // it. The runtime asks for an agile stream and reads it off the UI thread; so does
  // this, on a thread of its own (digest: the body's CRC-32 instead of its bytes).
  Json read_out(bool digest) {
    Json out{{"status", status_}, {"reason", reason_}, {"headers", header_json(headers_->list())},
             {"headers_text", headers_text_}};
    // Without a stream "body_base64" is null and the stream's keys are left out, so the test can
    // tell a missing body from an empty one, which has "body_length" 0.
    if (!content_) {
      out["body_base64"] = nullptr;
      return out;
    }
    // The query is a question about the stream's marking and nothing more: the reference it yields
    // is given back at once, and the answer does not change how the body is read.
    IUnknown* agile = nullptr;
    out["agile"] = SUCCEEDED(content_->QueryInterface(IID_IAgileObject, reinterpret_cast<void**>(&agile)));
    if (agile) agile->Release();
    // The lambda writes to out and content_ by reference, which is sound because join waits before
    // either is touched again. The calling thread is blocked meanwhile, so a stream whose Read
    // waits for that thread's message loop would not finish.
    std::thread reader([&] { read_body(out, digest); });
    reader.join();
    return out;
  }

 private:
  // Runs on the reader thread of read_out and adds its findings to out. Bytes that arrived before
  // a failed Read are kept, so the report can hold "stream_error" together with a partial body and
  // its length.
  void read_body(Json& out, bool digest) {
    ULARGE_INTEGER position{};
    // A seek by zero from the current position moves nothing and tells where the host left the
    // stream. A host that wrote 100 bytes and did not rewind shows up as 100 here, with an empty
    // body. If the stream cannot seek, the key is left out.
    if (SUCCEEDED(content_->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &position)))
      out["stream_position"] = position.QuadPart;
    std::string body;
    std::vector<char> chunk(1 << 16);
    // 2048 chunks of 65536 bytes make 134217728 bytes. The bound also ends the loop for a stream
    // that keeps delivering data and does not report its end.
    constexpr int MAX_CHUNKS = 2048;  // 128 MiB, above the client's 64 MiB limit
    for (int i = 0; i < MAX_CHUNKS; ++i) {
      ULONG got = 0;
      const HRESULT hr = content_->Read(chunk.data(), static_cast<ULONG>(chunk.size()), &got);
      if (FAILED(hr)) {
        out["stream_error"] = hresult_text(hr);
        break;
      }
      // The bytes are appended before the end is tested, because a last Read may return S_FALSE
      // together with data. A short read with S_OK is not the end, and the loop goes on.
      body.append(chunk.data(), got);
      if (hr == S_FALSE || got == 0) break;
    }
    out["body_length"] = body.size();
    // Evaluated here, on the thread that did the reading, so it describes that thread and not the
    // one that called read_out; "complete_ui" in ResourceArgs::finish covers the latter.
    out["read_ui"] = on_ui_thread();
    // The length is reported either way. With digest set the checksum stands in place of the
    // base64 text, which keeps reports of large bodies small.
    if (!digest) {
      out["body_base64"] = base64(body);
      return;
    }
    out["body_crc32"] = crc32(body);
  }

  IStream* content_;
  int status_;
  std::string reason_, headers_text_;
  ResponseHeaders* headers_;
};

// ---------------------------------------------------------------------------------
// Event arguments. Each carries the id of the test's event, and reports its calls
// with it.

// completed(count) runs at every Complete: the first one ends the event.
class Deferral : public Object<ICoreWebView2Deferral, IID_ICoreWebView2Deferral> {
 public:
  Deferral(int event, std::function<void(int count)> completed)
      : Object("Deferral"), event_(event), completed_(std::move(completed)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    // The count belongs to this one deferral, while ResourceArgs keeps another across all of its
    // deferrals. Being atomic, it gives each of two simultaneous calls a number of its own.
    const int count = ++completions_;
    record("Deferral.Complete", Json::object(), {{"event", event_}, {"count", count}});
    completed_(count);
    return S_OK;
  }

 private:
  int event_;
  std::function<void(int)> completed_;
  std::atomic<int> completions_{0};
};

// Carries one resource request through the host's handlers and reports the response once.
// raise_resource_request creates it, calls the handlers and then handlers_done. Without a deferral
// that finishes the event; with one, the first Complete does. Either way finish reads the response
// and posts the report.
class ResourceArgs : public Object<ICoreWebView2WebResourceRequestedEventArgs, IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceArgs(int event, std::string uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, Report report, bool digest = false)
      : Object("WebResourceRequestedEventArgs"), event_(event), context_(context), digest_(digest),
        report_(std::move(report)),
        request_(new Request(std::move(uri), "GET",
                             {{"Accept", "*/*"}, {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) stand-in"}})) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    note("get_Request");
    return give_object<ICoreWebView2WebResourceRequest>(request, request_);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    note("get_Response");
    return give_object<ICoreWebView2WebResourceResponse>(response, response_);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // "after_complete" tells the test that the host set a response when the event was already
    // finished. finish has read the response by then, so such a late one does not reach the
    // report. Passing null clears the response and is reported as a null status.
    note("put_Response", {{"null", response == nullptr}, {"after_complete", finished_.load()}});
    // Only objects of CreateWebResourceResponse can be read back.
    if (response) response->AddRef();
    response_ = static_cast<Response*>(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    note("GetDeferral");
    if (!deferral) return E_POINTER;
    // Set before the handler returns, so that handlers_done sees it and leaves the finish to
    // Complete. It is not reset when the deferral completes.
    deferred_ = true;
    *deferral = new Deferral(event_, [this](int) {
      // Each Complete is counted, including those that come after the event has ended; finish
      // ignores the repeats, but the count still reaches the report if they happen in time.
      ++completions_;
      finish(true);
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    note("get_ResourceContext");
    return give(context, context_);
  }

  // After the handlers: without a deferral the response is final now.
  void handlers_done(int handlers) {
    handlers_ = handlers;
    if (!deferred_) finish(false);
  }

 private:
  void note(std::string_view method, Json args = Json::object()) {
    record("WebResourceRequestedEventArgs." + std::string(method), std::move(args), {{"event", event_}});
  }
  // The response as it stands when the host is done; the report leaves once the
  // task that completed it is over, after whatever else that task does to it.
  void finish(bool by_deferral) {
    // exchange returns the previous value, so exactly one caller gets past this line, even if
    // deferrals complete on different threads.
    if (finished_.exchange(true)) return;
    // With no response set the status is null, which the test can tell from any status a host
    // might choose.
    Json out = response_ ? response_->read_out(digest_) : Json{{"status", nullptr}};
    out["deferred"] = by_deferral;
    out["complete_ui"] = on_ui_thread();
    out["handlers"] = handlers_;
    post_to_ui([this, out = std::move(out)]() mutable {
      out["complete_count"] = completions_.load();
      report_(std::move(out));
    });
  }

  int event_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
  bool digest_;
  Report report_;
  Request* request_;
  // Null until the host calls put_Response, and null again if the host passes null.
  Response* response_ = nullptr;
  bool deferred_ = false;
  int handlers_ = 0;
  std::atomic<bool> finished_{false};
  std::atomic<int> completions_{0};  // of all its deferrals
};

// A message posted by the page, in the two forms a host can ask for. text_ is empty when the page
// posted something other than a string, and json_ is filled in both cases; raise_web_message
// derives one from the other.
class MessageArgs : public Object<ICoreWebView2WebMessageReceivedEventArgs, IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(int event, std::string source, std::optional<std::string> text, std::string json)
      : Object("WebMessageReceivedEventArgs"), event_(event), source_(std::move(source)), text_(std::move(text)),
        json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    record("WebMessageReceivedEventArgs.get_Source", Json::object(), {{"event", event_}});
    return give(source, source_);
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    record("WebMessageReceivedEventArgs.get_WebMessageAsJson", Json::object(), {{"event", event_}});
    return give(json, json_);
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    record("WebMessageReceivedEventArgs.TryGetWebMessageAsString", Json::object(), {{"event", event_}});
    if (!text) return E_POINTER;
    if (!text_) {
      *text = nullptr;
      return E_INVALIDARG;  // the page posted something other than a string
    }
    // The plain text without quotes. For the message hi this returns hi, while
    // get_WebMessageAsJson returns the same text as a quoted JSON string.
    return give(text, *text_);
  }

 private:
  int event_;
  std::string source_;
  std::optional<std::string> text_;
  std::string json_;
};

// One navigation about to start. Handlers decide through put_Cancel, and raise_navigation_starting
// reads cancelled() after the last of them has run, so where several set it the last value counts.
class NavigationArgs : public Object<ICoreWebView2NavigationStartingEventArgs, IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(int event, std::string uri, bool user_initiated, bool redirected, std::uint64_t id)
      : Object("NavigationStartingEventArgs"), event_(event), uri_(std::move(uri)), user_initiated_(user_initiated),
        redirected_(redirected), id_(id), headers_(new RequestHeaders({})) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    note("get_Uri");
    return give(uri, uri_);
  }
  // True also for the page's own navigation while a host's ExecuteScript runs
  // (WebView2Feedback thread 3255).
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    // Taken once into a constant so that the recorded value and the returned one agree even if a
    // script completes between the two.
    const bool during_script = scripts_running() > 0;
    note("get_IsUserInitiated", {{"during_script", during_script}});
    return give<BOOL>(value, user_initiated_ || during_script);
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
    note("get_IsRedirected");
    return give<BOOL>(value, redirected_);
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** headers) override {
    note("get_RequestHeaders");
    return give_object<ICoreWebView2HttpRequestHeaders>(headers, headers_);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return give<BOOL>(cancel, cancel_); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    note("put_Cancel", {{"cancel", cancel != FALSE}});
    // A BOOL may hold any non-zero value for true; comparing with FALSE makes one bool of them
    // all.
    cancel_ = cancel != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return give<UINT64>(id, id_); }
  bool cancelled() const { return cancel_; }

 private:
  void note(std::string_view method, Json args = Json::object()) {
    record("NavigationStartingEventArgs." + std::string(method), std::move(args), {{"event", event_}});
  }
  int event_;
  std::string uri_;
  bool user_initiated_, redirected_;
  std::uint64_t id_;
  RequestHeaders* headers_;
  bool cancel_ = false;
};

// A page's request for a new window. The report goes out directly from finish: after the handlers
// when no deferral was taken, otherwise at the first Complete, with the flags as they stand at
// that moment.
class NewWindowArgs : public Object<ICoreWebView2NewWindowRequestedEventArgs, IID_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(int event, std::string uri, bool user_initiated, Report report)
      : Object("NewWindowRequestedEventArgs"), event_(event), uri_(std::move(uri)), user_initiated_(user_initiated),
        report_(std::move(report)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    note("get_Uri");
    return give(uri, uri_);
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
    note("put_NewWindow", {{"null", window == nullptr}});
    // The window itself is not kept, just whether one was given, which is why get_NewWindow
    // answers null even after a put.
    new_window_set_ = window != nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override { return give<ICoreWebView2*>(window, nullptr); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    note("put_Handled", {{"handled", handled != FALSE}});
    handled_ = handled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return give<BOOL>(handled, handled_); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    const bool during_script = scripts_running() > 0;
    note("get_IsUserInitiated", {{"during_script", during_script}});
    return give<BOOL>(value, user_initiated_ || during_script);
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    note("GetDeferral");
    if (!deferral) return E_POINTER;
    deferred_ = true;
    *deferral = new Deferral(event_, [this](int) { finish(); });
    return S_OK;
  }
  void handlers_done(int handlers) {
    handlers_ = handlers;
    if (!deferred_) finish();
  }

 private:
  void note(std::string_view method, Json args = Json::object()) {
    record("NewWindowRequestedEventArgs." + std::string(method), std::move(args), {{"event", event_}});
  }
  void finish() {
    // Lets the first completion through and drops the rest, so the test gets one report for each
    // event even if the host completes several times or takes several deferrals.
    if (finished_.exchange(true)) return;
    report_({{"handled", handled_}, {"new_window_set", new_window_set_}, {"deferred", deferred_}, {"handlers", handlers_}});
  }
  int event_;
  std::string uri_;
  bool user_initiated_;
  Report report_;
  bool handled_ = false, new_window_set_ = false, deferred_ = false;
  int handlers_ = 0;
  std::atomic<bool> finished_{false};
};

// The outcome of a navigation. The id is the one the latest NavigationStarting carried, which lets
// a host pair the two events.
class CompletedArgs : public Object<ICoreWebView2NavigationCompletedEventArgs, IID_ICoreWebView2NavigationCompletedEventArgs> {
 public:
  CompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, std::uint64_t id)
      : Object("NavigationCompletedEventArgs"), success_(success), status_(status), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    record("NavigationCompletedEventArgs.get_IsSuccess");
    return give<BOOL>(success, success_);
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    record("NavigationCompletedEventArgs.get_WebErrorStatus");
    return give(status, status_);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return give<UINT64>(id, id_); }

 private:
  bool success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  std::uint64_t id_;
};

class ContentLoadingArgs : public Object<ICoreWebView2ContentLoadingEventArgs, IID_ICoreWebView2ContentLoadingEventArgs> {
 public:
  explicit ContentLoadingArgs(std::uint64_t id) : Object("ContentLoadingEventArgs"), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* error_page) override { return give<BOOL>(error_page, FALSE); }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return give<UINT64>(id, id_); }

 private:
  std::uint64_t id_;
};

class SourceChangedArgs : public Object<ICoreWebView2SourceChangedEventArgs, IID_ICoreWebView2SourceChangedEventArgs> {
 public:
  SourceChangedArgs() : Object("SourceChangedEventArgs") {}
  HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* new_document) override { return give<BOOL>(new_document, TRUE); }
};

// Carries the kind of failure as raise_process_failed determined it. The number may lie outside
// the named kinds when the test sends one on purpose, so a host's handling of unknown values can
// be tested.
class ProcessFailedArgs : public Object<ICoreWebView2ProcessFailedEventArgs, IID_ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : Object("ProcessFailedEventArgs"), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    record("ProcessFailedEventArgs.get_ProcessFailedKind");
    return give(kind, kind_);
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// A method of a newer interface the host has no business calling.
#define STANDIN_SLOT(kind, name) \
  HRESULT STDMETHODCALLTYPE name() override { return not_implemented(kind "." #name); }

// A key press as the controller's AcceleratorKeyPressed event shows it. The modifiers are not in
// here: hosts read them from the keyboard state, which raise_accelerator_key sets for the time of
// the event.
class AcceleratorArgs
    : public Object<ICoreWebView2AcceleratorKeyPressedEventArgs, IID_ICoreWebView2AcceleratorKeyPressedEventArgs> {
 public:
  explicit AcceleratorArgs(UINT key) : Object("AcceleratorKeyPressedEventArgs"), key_(key) {}
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
    // Each raised key is a plain key down, so a host that acts on other kinds, such as a key up or
    // a system key, sees none of them here.
    return give(kind, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN);
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override { return give(key, key_); }
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* lparam) override { return give<INT>(lparam, 1); }
  HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* status) override {
    // A first press: repeat count 1, scan code 0 and no flag set, in keeping with the repeat count
    // of 1 in the lParam above.
    return give(status, COREWEBVIEW2_PHYSICAL_KEY_STATUS{1, 0, FALSE, FALSE, FALSE, FALSE});
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return give<BOOL>(handled, handled_); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    record("AcceleratorKeyPressedEventArgs.put_Handled", {{"handled", handled != FALSE}});
    handled_ = handled != FALSE;
    return S_OK;
  }
  bool handled() const { return handled_; }

 private:
  UINT key_;
  bool handled_ = false;
};

class DownloadOperation : public Object<ICoreWebView2DownloadOperation, IID_ICoreWebView2DownloadOperation> {
 public:
  explicit DownloadOperation(std::string uri) : Object("DownloadOperation"), uri_(std::move(uri)) {}
  // Each pure virtual method of the interface needs an override, or the class would be abstract
  // and could not be created. These slots fill that need and turn an unexpected call into a
  // recorded, failed one.
  STANDIN_SLOT("DownloadOperation", add_BytesReceivedChanged)
  STANDIN_SLOT("DownloadOperation", remove_BytesReceivedChanged)
  STANDIN_SLOT("DownloadOperation", add_EstimatedEndTimeChanged)
  STANDIN_SLOT("DownloadOperation", remove_EstimatedEndTimeChanged)
  STANDIN_SLOT("DownloadOperation", add_StateChanged)
  STANDIN_SLOT("DownloadOperation", remove_StateChanged)
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri, uri_); }
  STANDIN_SLOT("DownloadOperation", get_ContentDisposition)
  STANDIN_SLOT("DownloadOperation", get_MimeType)
  STANDIN_SLOT("DownloadOperation", get_TotalBytesToReceive)
  STANDIN_SLOT("DownloadOperation", get_BytesReceived)
  STANDIN_SLOT("DownloadOperation", get_EstimatedEndTime)
  STANDIN_SLOT("DownloadOperation", get_ResultFilePath)
  STANDIN_SLOT("DownloadOperation", get_State)
  STANDIN_SLOT("DownloadOperation", get_InterruptReason)
  STANDIN_SLOT("DownloadOperation", Cancel)
  STANDIN_SLOT("DownloadOperation", Pause)
  STANDIN_SLOT("DownloadOperation", Resume)
  STANDIN_SLOT("DownloadOperation", get_CanResume)

 private:
  std::string uri_;
};

// The start of a download. The two flags are public because raise_download_starting reads them
// directly once the handlers are through, without adding a record as a getter might.
class DownloadArgs : public Object<ICoreWebView2DownloadStartingEventArgs, IID_ICoreWebView2DownloadStartingEventArgs> {
 public:
  explicit DownloadArgs(std::string uri) : Object("DownloadStartingEventArgs"), operation_(new DownloadOperation(uri)) {}
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** operation) override {
    return give_object<ICoreWebView2DownloadOperation>(operation, operation_);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return give<BOOL>(cancel, cancel_); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    record("DownloadStartingEventArgs.put_Cancel", {{"cancel", cancel != FALSE}});
    cancel_ = cancel != FALSE;
    return S_OK;
  }
  STANDIN_SLOT("DownloadStartingEventArgs", get_ResultFilePath)
  STANDIN_SLOT("DownloadStartingEventArgs", put_ResultFilePath)
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return give<BOOL>(handled, handled_); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    record("DownloadStartingEventArgs.put_Handled", {{"handled", handled != FALSE}});
    handled_ = handled != FALSE;
    return S_OK;
  }
  STANDIN_SLOT("DownloadStartingEventArgs", GetDeferral)
  bool cancel_ = false, handled_ = false;

 private:
  DownloadOperation* operation_;
};

// One entry of the context menu, known by its name alone; the host is expected to decide by
// get_Name which entries to keep.
class MenuItem : public Object<ICoreWebView2ContextMenuItem, IID_ICoreWebView2ContextMenuItem> {
 public:
  explicit MenuItem(std::string name) : Object("ContextMenuItem"), name_(std::move(name)) { keep_for_life(); }
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override { return give(name, name_); }
  STANDIN_SLOT("ContextMenuItem", get_Label)
  STANDIN_SLOT("ContextMenuItem", get_CommandId)
  STANDIN_SLOT("ContextMenuItem", get_ShortcutKeyDescription)
  STANDIN_SLOT("ContextMenuItem", get_Icon)
  STANDIN_SLOT("ContextMenuItem", get_Kind)
  STANDIN_SLOT("ContextMenuItem", put_IsEnabled)
  STANDIN_SLOT("ContextMenuItem", get_IsEnabled)
  STANDIN_SLOT("ContextMenuItem", put_IsChecked)
  STANDIN_SLOT("ContextMenuItem", get_IsChecked)
  STANDIN_SLOT("ContextMenuItem", get_Children)
  STANDIN_SLOT("ContextMenuItem", add_CustomItemSelected)
  STANDIN_SLOT("ContextMenuItem", remove_CustomItemSelected)
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The menu's entries, in the order the test named them. Handlers shorten the list in place, and
// names() afterwards tells raise_context_menu what would have been shown.
class MenuItems : public Object<ICoreWebView2ContextMenuItemCollection, IID_ICoreWebView2ContextMenuItemCollection> {
 public:
  explicit MenuItems(const std::vector<std::string>& names) : Object("ContextMenuItemCollection") {
    keep_for_life();
    for (const auto& name : names) items_.push_back(new MenuItem(name));
  }
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override { return give<UINT32>(count, items_.size()); }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, ICoreWebView2ContextMenuItem** item) override {
    // The index is checked before the out pointer, and a bad one leaves the caller's pointer
    // untouched.
    if (index >= items_.size()) return E_INVALIDARG;
    return give_object<ICoreWebView2ContextMenuItem>(item, items_[index]);
  }
  HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) override {
    record("ContextMenuItemCollection.RemoveValueAtIndex", {{"index", index}});
    if (index >= items_.size()) return E_INVALIDARG;
    // The entries behind the removed one move down by one. To remove entries 1 and 3 of a menu, a
    // host must take 3 first, or remove 1 and then 2; removing 1 and then 3 would hit the entry
    // that was fourth from that point on.
    items_.erase(items_.begin() + index);
    return S_OK;
  }
  STANDIN_SLOT("ContextMenuItemCollection", InsertValueAtIndex)
  Json names() const {
    Json out = Json::array();
    for (auto* item : items_) out.push_back(item->name());
    return out;
  }

 private:
  std::vector<MenuItem*> items_;
};

class MenuArgs
    : public Object<ICoreWebView2ContextMenuRequestedEventArgs, IID_ICoreWebView2ContextMenuRequestedEventArgs> {
 public:
  explicit MenuArgs(MenuItems* items) : Object("ContextMenuRequestedEventArgs"), items_(items) {}
  HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** items) override {
    return give_object<ICoreWebView2ContextMenuItemCollection>(items, items_);
  }
  STANDIN_SLOT("ContextMenuRequestedEventArgs", get_ContextMenuTarget)
  STANDIN_SLOT("ContextMenuRequestedEventArgs", get_Location)
  STANDIN_SLOT("ContextMenuRequestedEventArgs", put_SelectedCommandId)
  STANDIN_SLOT("ContextMenuRequestedEventArgs", get_SelectedCommandId)
  STANDIN_SLOT("ContextMenuRequestedEventArgs", put_Handled)
  STANDIN_SLOT("ContextMenuRequestedEventArgs", get_Handled)
  STANDIN_SLOT("ContextMenuRequestedEventArgs", GetDeferral)

 private:
  MenuItems* items_;
};

// A page's request for a permission. The state stays at its default unless a handler sets another,
// and raise_permission reports whatever the last one left.
class PermissionArgs
    : public Object<ICoreWebView2PermissionRequestedEventArgs, IID_ICoreWebView2PermissionRequestedEventArgs> {
 public:
  PermissionArgs(std::string uri, COREWEBVIEW2_PERMISSION_KIND kind)
      : Object("PermissionRequestedEventArgs"), uri_(std::move(uri)), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri, uri_); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override { return give(kind, kind_); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return give<BOOL>(value, TRUE); }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override { return give(state, state_); }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    record("PermissionRequestedEventArgs.put_State", {{"state", static_cast<int>(state)}});
    // Stored as given, without a range check; raise_permission clamps it before it uses the value
    // as an index.
    state_ = state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override {
    return not_implemented("PermissionRequestedEventArgs.GetDeferral");
  }
  COREWEBVIEW2_PERMISSION_STATE state() const { return state_; }

 private:
  std::string uri_;
  COREWEBVIEW2_PERMISSION_KIND kind_;
  COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

// ---------------------------------------------------------------------------------
// Settings, the webview, the controller and the environment.


// The newer interfaces a QueryInterface finds, up to the level the test offers.
template <class Self, std::size_t N>
bool answer_level(Self* self, REFIID wanted, void** out, const IID* const (&levels)[N], int first, int level) {
  // Entry i of the table stands for interface number first + i, so the table must be in ascending
  // order without gaps. With first 2 and level 4 the entries 0 to 2 are looked at, which are the
  // interfaces 2, 3 and 4; a level of 1 offers none of them.
  for (std::size_t i = 0; i < N && first + static_cast<int>(i) <= level; ++i) {
    if (!IsEqualIID(wanted, *levels[i])) continue;
    *out = self;
    // One pointer can answer for all levels because each newer interface derives from the one
    // before it, so their methods share a single table. The added reference is the caller's, as
    // QueryInterface requires.
    self->AddRef();
    return true;
  }
  return false;
}

// The settings a host reads and writes. Values are stored and handed back; in this code two of
// them have an effect, AreDefaultContextMenusEnabled on raise_context_menu and
// AreBrowserAcceleratorKeysEnabled in the report of raise_accelerator_key.
class Settings : public Object<ICoreWebView2Settings6, IID_ICoreWebView2Settings> {
 public:
  Settings() : Object("Settings") { keep_for_life(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** out) override {
    static const IID* const LEVELS[] = {&IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
                                        &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5,
                                        &IID_ICoreWebView2Settings6};
    // The level is looked up at each query, so it is not fixed when the object is made. Whatever
    // answer_level declines, including the levels above the offered one, goes on to the base
    // class.
    if (out && answer_level(static_cast<ICoreWebView2Settings6*>(this), wanted, out, LEVELS, 2,
                            offered_level("OLVIO_STANDIN_SETTINGS_LEVEL", 6)))
      return S_OK;
    return Object::QueryInterface(wanted, out);
  }
// Makes the getter, the setter and the field of one setting. The field lands in the public part of
// the class, so the raise functions can read it without leaving a record that would look like a
// call by the host.
#define STANDIN_SETTING_WITH(name, initially)                                    \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override {                   \
    record("Settings.get_" #name);                                               \
    return give<BOOL>(value, name##_);                                           \
  }                                                                              \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {                    \
    record("Settings.put_" #name, {{"value", value != FALSE}});                  \
    name##_ = value != FALSE;                                                    \
    return S_OK;                                                                 \
  }                                                                              \
  bool name##_ = initially;
#define STANDIN_SETTING(name) STANDIN_SETTING_WITH(name, true)
  STANDIN_SLOT("Settings", get_UserAgent)
  STANDIN_SLOT("Settings", put_UserAgent)
  // The documented defaults: only saved passwords start off.
  STANDIN_SETTING(AreBrowserAcceleratorKeysEnabled)
  STANDIN_SETTING_WITH(IsPasswordAutosaveEnabled, false)
  STANDIN_SETTING(IsGeneralAutofillEnabled)
  STANDIN_SETTING(IsPinchZoomEnabled)
  STANDIN_SETTING(IsSwipeNavigationEnabled)
  STANDIN_SETTING(IsScriptEnabled)
  STANDIN_SETTING(IsWebMessageEnabled)
  STANDIN_SETTING(AreDefaultScriptDialogsEnabled)
  STANDIN_SETTING(IsStatusBarEnabled)
  STANDIN_SETTING(AreDevToolsEnabled)
  STANDIN_SETTING(AreDefaultContextMenusEnabled)
  STANDIN_SETTING(AreHostObjectsAllowed)
  STANDIN_SETTING(IsZoomControlEnabled)
  STANDIN_SETTING(IsBuiltInErrorPageEnabled)
#undef STANDIN_SETTING
#undef STANDIN_SETTING_WITH
};

// One registered pattern. A request is raised to the host if at least one filter covers its
// address, its context and its source; see WebView::filtered.
struct Filter {
  std::string uri;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  // "AddWebResourceRequestedFilter … raises requests of the document source kind
  // only" (ICoreWebView2_22's reference): the old call's filters are documents'.
  unsigned kinds = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
};

// Makes the add and remove methods of one event and its list of handlers. ask_host_for returns a
// referenced pointer or null; add has to take a reference of its own, because the one gained here
// is released right after. The list is public so that the raise functions can call the handlers. A
// null handler goes to the list as it is, which decides the result.
#define STANDIN_EVENT(Interface, name, Handler)                                                       \
  HRESULT STDMETHODCALLTYPE add_##name(Handler* handler, EventRegistrationToken* token) override {    \
    record(Interface ".add_" #name);                                                                  \
    if (!handler) return name##_handlers.add(nullptr, token);                                         \
    Handler* asked = ask_host_for(handler, #Handler);                                                 \
    if (!asked) return E_NOINTERFACE;                                                                 \
    const HRESULT added = name##_handlers.add(asked, token);                                          \
    asked->Release();                                                                                 \
    return added;                                                                                     \
  }                                                                                                   \
  HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken token) override {                    \
    record(Interface ".remove_" #name, {{"token", token.value}});                                     \
    return name##_handlers.remove(token);                                                             \
  }                                                                                                   \
  Handlers name##_handlers;

// The view a host drives. It holds the current address, the filters, the navigation counter and
// the closed flag, while the event lists made by the macro hold the host's handlers. Calls by the
// host record themselves and change this state; the raise functions below read it and invoke the
// handlers.
class WebView : public Object<ICoreWebView2_22, IID_ICoreWebView2> {
 public:
  WebView() : Object("CoreWebView2"), settings_(new Settings) { keep_for_life(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** out) override {
    static const IID* const LEVELS[] = {
        &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,  &IID_ICoreWebView2_5,
        &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,  &IID_ICoreWebView2_9,
        &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12, &IID_ICoreWebView2_13,
        &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16, &IID_ICoreWebView2_17,
        &IID_ICoreWebView2_18, &IID_ICoreWebView2_19, &IID_ICoreWebView2_20, &IID_ICoreWebView2_21,
        &IID_ICoreWebView2_22};
    // The table has 21 entries from interface 2 on, so the last, entry 20, is number 22, the same
    // as the default level. A new interface must go at the end, with the default raised along with
    // it.
    if (out && answer_level(static_cast<ICoreWebView2_22*>(this), wanted, out, LEVELS, 2,
                            offered_level("OLVIO_STANDIN_WEBVIEW_LEVEL", 22)))
      return S_OK;
    return Object::QueryInterface(wanted, out);
  }
  STANDIN_SLOT("CoreWebView2", add_WebResourceResponseReceived)
  STANDIN_SLOT("CoreWebView2", remove_WebResourceResponseReceived)
  STANDIN_SLOT("CoreWebView2", NavigateWithWebResourceRequest)
  STANDIN_SLOT("CoreWebView2", add_DOMContentLoaded)
  STANDIN_SLOT("CoreWebView2", remove_DOMContentLoaded)
  STANDIN_SLOT("CoreWebView2", get_CookieManager)
  STANDIN_SLOT("CoreWebView2", get_Environment)
  STANDIN_SLOT("CoreWebView2", TrySuspend)
  STANDIN_SLOT("CoreWebView2", Resume)
  STANDIN_SLOT("CoreWebView2", get_IsSuspended)
  STANDIN_SLOT("CoreWebView2", SetVirtualHostNameToFolderMapping)
  STANDIN_SLOT("CoreWebView2", ClearVirtualHostNameToFolderMapping)
  STANDIN_SLOT("CoreWebView2", add_FrameCreated)
  STANDIN_SLOT("CoreWebView2", remove_FrameCreated)
  STANDIN_SLOT("CoreWebView2", add_ClientCertificateRequested)
  STANDIN_SLOT("CoreWebView2", remove_ClientCertificateRequested)
  STANDIN_SLOT("CoreWebView2", OpenTaskManagerWindow)
  STANDIN_SLOT("CoreWebView2", PrintToPdf)
  STANDIN_SLOT("CoreWebView2", add_IsMutedChanged)
  STANDIN_SLOT("CoreWebView2", remove_IsMutedChanged)
  STANDIN_SLOT("CoreWebView2", get_IsMuted)
  STANDIN_SLOT("CoreWebView2", put_IsMuted)
  STANDIN_SLOT("CoreWebView2", add_IsDocumentPlayingAudioChanged)
  STANDIN_SLOT("CoreWebView2", remove_IsDocumentPlayingAudioChanged)
  STANDIN_SLOT("CoreWebView2", get_IsDocumentPlayingAudio)
  STANDIN_SLOT("CoreWebView2", add_IsDefaultDownloadDialogOpenChanged)
  STANDIN_SLOT("CoreWebView2", remove_IsDefaultDownloadDialogOpenChanged)
  STANDIN_SLOT("CoreWebView2", get_IsDefaultDownloadDialogOpen)
  STANDIN_SLOT("CoreWebView2", OpenDefaultDownloadDialog)
  STANDIN_SLOT("CoreWebView2", CloseDefaultDownloadDialog)
  STANDIN_SLOT("CoreWebView2", get_DefaultDownloadDialogCornerAlignment)
  STANDIN_SLOT("CoreWebView2", put_DefaultDownloadDialogCornerAlignment)
  STANDIN_SLOT("CoreWebView2", get_DefaultDownloadDialogMargin)
  STANDIN_SLOT("CoreWebView2", put_DefaultDownloadDialogMargin)
  STANDIN_SLOT("CoreWebView2", add_BasicAuthenticationRequested)
  STANDIN_SLOT("CoreWebView2", remove_BasicAuthenticationRequested)
  STANDIN_SLOT("CoreWebView2", CallDevToolsProtocolMethodForSession)
  STANDIN_SLOT("CoreWebView2", add_StatusBarTextChanged)
  STANDIN_SLOT("CoreWebView2", remove_StatusBarTextChanged)
  STANDIN_SLOT("CoreWebView2", get_StatusBarText)
  STANDIN_SLOT("CoreWebView2", get_Profile)
  STANDIN_SLOT("CoreWebView2", add_ServerCertificateErrorDetected)
  STANDIN_SLOT("CoreWebView2", remove_ServerCertificateErrorDetected)
  STANDIN_SLOT("CoreWebView2", ClearServerCertificateErrorActions)
  STANDIN_SLOT("CoreWebView2", add_FaviconChanged)
  STANDIN_SLOT("CoreWebView2", remove_FaviconChanged)
  STANDIN_SLOT("CoreWebView2", get_FaviconUri)
  STANDIN_SLOT("CoreWebView2", GetFavicon)
  STANDIN_SLOT("CoreWebView2", Print)
  STANDIN_SLOT("CoreWebView2", ShowPrintUI)
  STANDIN_SLOT("CoreWebView2", PrintToPdfStream)
  STANDIN_SLOT("CoreWebView2", PostSharedBufferToScript)
  STANDIN_SLOT("CoreWebView2", add_LaunchingExternalUriScheme)
  STANDIN_SLOT("CoreWebView2", remove_LaunchingExternalUriScheme)
  STANDIN_SLOT("CoreWebView2", get_MemoryUsageTargetLevel)
  STANDIN_SLOT("CoreWebView2", put_MemoryUsageTargetLevel)
  STANDIN_SLOT("CoreWebView2", get_FrameId)
  STANDIN_SLOT("CoreWebView2", ExecuteScriptWithResult)
  STANDIN_EVENT("CoreWebView2", DownloadStarting, ICoreWebView2DownloadStartingEventHandler)
  STANDIN_EVENT("CoreWebView2", ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventHandler)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
    record("CoreWebView2.AddWebResourceRequestedFilterWithRequestSourceKinds",
           {{"uri", utf8(uri)}, {"context", static_cast<int>(context)}, {"kinds", static_cast<unsigned>(kinds)}});
    // The call is recorded before it is refused, so the test also sees attempts with a null
    // address.
    if (!uri) return E_INVALIDARG;
    filters_.push_back({utf8(uri), context, static_cast<unsigned>(kinds)});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
    record("CoreWebView2.RemoveWebResourceRequestedFilterWithRequestSourceKinds",
           {{"uri", utf8(uri)}, {"context", static_cast<int>(context)}, {"kinds", static_cast<unsigned>(kinds)}});
    // All three parts must be equal, the kinds as a whole and not bit by bit: a filter added for
    // two kinds at once is not removed by naming one of them. Every equal entry goes, and finding
    // none is no error.
    std::erase_if(filters_, [&](const Filter& f) {
      return f.uri == utf8(uri) && f.context == context && f.kinds == static_cast<unsigned>(kinds);
    });
    return S_OK;
  }
  Settings& settings() { return *settings_; }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    record("CoreWebView2.get_Settings");
    return give_object<ICoreWebView2Settings>(settings, settings_);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    record("CoreWebView2.get_Source");
    return give(uri, source_);
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    record("CoreWebView2.Navigate", {{"uri", utf8(uri)}}, {{"closed", closed_}});
    // Closed is tested before the argument, so after the end even a null address gets the closed
    // error. The record above has noted the state as well.
    if (closed_) return CLOSED;
    if (!uri) return E_INVALIDARG;
    // Only posts a task: the events come after Navigate has returned, and get_Source still gives
    // the old address until that task has run.
    host_navigated(utf8(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return not_implemented("CoreWebView2.NavigateToString"); }
  STANDIN_EVENT("CoreWebView2", NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  STANDIN_EVENT("CoreWebView2", ContentLoading, ICoreWebView2ContentLoadingEventHandler)
  STANDIN_EVENT("CoreWebView2", SourceChanged, ICoreWebView2SourceChangedEventHandler)
  STANDIN_EVENT("CoreWebView2", HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
  STANDIN_EVENT("CoreWebView2", NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  STANDIN_EVENT("CoreWebView2", FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  STANDIN_EVENT("CoreWebView2", FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  STANDIN_EVENT("CoreWebView2", ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
  STANDIN_EVENT("CoreWebView2", PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
  STANDIN_EVENT("CoreWebView2", ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    // The number is used up before the argument is checked, so a refused call leaves a gap: after
    // a null script as the first call, the next one gets "script-2". The script's text is recorded
    // but not stored or run.
    const std::string id = "script-" + std::to_string(++scripts_);
    record("CoreWebView2.AddScriptToExecuteOnDocumentCreated", {{"script", utf8(script)}, {"id", id}});
    if (!script) return E_INVALIDARG;
    if (handler) {
      // From here on handler is the pointer ask_host_for returned, with a reference that keeps it
      // alive until the posted task has called it and released it.
      handler = ask_host_for(handler, "ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler");
      if (!handler) return E_NOINTERFACE;
      post_to_ui([handler, id] {
        handler->Invoke(S_OK, wide(id).c_str());
        handler->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    record("CoreWebView2.RemoveScriptToExecuteOnDocumentCreated", {{"id", utf8(id)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    record("CoreWebView2.ExecuteScript", {{"script", utf8(script)}, {"handler", handler != nullptr}},
           {{"closed", closed_}});
    // Every refusal comes before the count of running scripts is raised. The count then goes up
    // exactly when a completion is certain to be queued, so the two stay in balance.
    if (closed_) return CLOSED;
    if (!script) return E_INVALIDARG;
    if (handler) {
      handler = ask_host_for(handler, "ICoreWebView2ExecuteScriptCompletedHandler");
      if (!handler) return E_NOINTERFACE;
    }
    // A cross-process round trip: the script runs until its completion, which
    // comes OLVIO_STANDIN_SCRIPT_MS later (default: the loop's next turn).
    ++g_scripts_running;
    // Lowers the count first, so a navigation whose arguments are read from within the completion
    // handler no longer counts as started during this script. The count goes down without a
    // handler too. The result is the JSON text null, whatever the script was.
    auto complete = [handler] {
      --g_scripts_running;
      if (!handler) return;
      handler->Invoke(S_OK, L"null");
      handler->Release();
    };
    // With a delay of 50 a detached thread sleeps 50 ms and then posts, so the handler runs on the
    // UI thread in both branches and the host's loop stays free meanwhile. A value of zero or
    // below posts at once.
    if (const int delay = offered_level("OLVIO_STANDIN_SCRIPT_MS", 0); delay > 0)
      std::thread([complete, delay] {
        Sleep(static_cast<DWORD>(delay));
        post_to_ui(complete);
      }).detach();
    else
      post_to_ui(complete);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return not_implemented("CoreWebView2.CapturePreview");
  }
  // As a Navigate to the page shown, but not the host's: the document is asked for again.
  HRESULT STDMETHODCALLTYPE Reload() override {
    record("CoreWebView2.Reload", {{"uri", source_}}, {{"closed", closed_}});
    if (closed_) return CLOSED;
    // The address is unchanged, so set_source raises no SourceChanged, but NavigationStarting is
    // raised again and so is the request for the document if a filter covers it.
    host_navigated(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return not_implemented("CoreWebView2.PostWebMessageAsJson"); }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override {
    return not_implemented("CoreWebView2.PostWebMessageAsString");
  }
  STANDIN_EVENT("CoreWebView2", WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR,
                                                       ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return not_implemented("CoreWebView2.CallDevToolsProtocolMethod");
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override {
    const DWORD browser = browser_pid();
    record("CoreWebView2.get_BrowserProcessId", {{"pid", browser}});
    // Falls back to this process when there is no browser process id, so the host gets an id that
    // exists. The record keeps the 0, which lets the test tell the two cases apart.
    return give<UINT32>(id, browser != 0 ? browser : GetCurrentProcessId());
  }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) override { return give<BOOL>(value, FALSE); }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) override { return give<BOOL>(value, FALSE); }
  HRESULT STDMETHODCALLTYPE GoBack() override { return not_implemented("CoreWebView2.GoBack"); }
  HRESULT STDMETHODCALLTYPE GoForward() override { return not_implemented("CoreWebView2.GoForward"); }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return not_implemented("CoreWebView2.GetDevToolsProtocolEventReceiver");
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return not_implemented("CoreWebView2.Stop"); }
  STANDIN_EVENT("CoreWebView2", NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
  STANDIN_EVENT("CoreWebView2", DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler)
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override { return give(title, ""); }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override {
    return not_implemented("CoreWebView2.AddHostObjectToScript");
  }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override {
    return not_implemented("CoreWebView2.RemoveHostObjectFromScript");
  }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return not_implemented("CoreWebView2.OpenDevToolsWindow"); }
  STANDIN_EVENT("CoreWebView2", ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler)
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) override { return give<BOOL>(value, FALSE); }
  STANDIN_EVENT("CoreWebView2", WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                          const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    record("CoreWebView2.AddWebResourceRequestedFilter", {{"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
    if (!uri) return E_INVALIDARG;
    // The kinds are left at the default of the struct, so worker requests do not match filters
    // added by this call.
    filters_.push_back({utf8(uri), context});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR uri,
                                                             const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    record("CoreWebView2.RemoveWebResourceRequestedFilter", {{"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
    // Compares address and context but not the kinds, so it also removes filters that were added
    // with source kinds for the same pair.
    std::erase_if(filters_, [&](const Filter& f) { return f.uri == utf8(uri) && f.context == context; });
    return S_OK;
  }
  STANDIN_EVENT("CoreWebView2", WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)

  bool filtered(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                unsigned source = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT) const {
    // One filter has to satisfy all three conditions by itself. The kinds are a bit mask: a filter
    // for documents alone gives 0 against the bit of a shared worker and is passed over, even if
    // its pattern is a single star.
    return std::any_of(filters_.begin(), filters_.end(), [&](const Filter& f) {
      return (f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == context) && (f.kinds & source) != 0 &&
             glob_matches(f.uri, uri);
    });
  }
  const std::string& source() const { return source_; }
  void set_source(const std::string& uri) {
    // Moving to the address already shown raises nothing. Otherwise the member is changed before
    // the handlers run, so a handler that calls get_Source gets the new address.
    if (uri == source_) return;
    source_ = uri;
    auto* args = new SourceChangedArgs;
    SourceChanged_handlers.each<ICoreWebView2SourceChangedEventHandler>([&](auto* h) { h->Invoke(this, args); });
    args->Release();
  }
  // Ids start at 1, and a cancelled navigation uses one up as well. navigation() returns the
  // latest without advancing, or 0 before the first.
  std::uint64_t next_navigation() { return ++navigations_; }
  // After Controller.Close or the browser's end, as the runtime documents it: the
  // view does nothing more and its calls fail.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }
  static constexpr HRESULT CLOSED = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  std::uint64_t navigation() const { return navigations_; }

 private:
  Settings* settings_;
  std::string source_;
  std::vector<Filter> filters_;
  // Goes from false to true and is not reset. A host that wants to go on needs a new controller,
  // for which the environment makes a fresh view.
  bool closed_ = false;
  int scripts_ = 0;
  std::uint64_t navigations_ = 0;
};

// The host's handle on the view's window side: visibility, bounds, zoom and parent are stored and
// given back but move no real window. Its main effect on the rest of the code is Close, which ends
// the view.
class Controller : public Object<ICoreWebView2Controller, IID_ICoreWebView2Controller> {
 public:
  Controller(HWND parent, WebView* webview) : Object("Controller"), parent_(parent), webview_(webview) {
    keep_for_life();
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override { return give<BOOL>(visible, visible_); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    record("Controller.put_IsVisible", {{"visible", visible != FALSE}});
    visible_ = visible != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    record("Controller.get_Bounds");
    return give(bounds, bounds_);
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    record("Controller.put_Bounds",
           {{"left", bounds.left}, {"top", bounds.top}, {"right", bounds.right}, {"bottom", bounds.bottom}});
    bounds_ = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) override { return give(zoom, zoom_); }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) override {
    record("Controller.put_ZoomFactor", {{"zoom", zoom}});
    // Just stores the value. No ZoomFactorChanged is raised by this or by SetBoundsAndZoomFactor.
    zoom_ = zoom;
    return S_OK;
  }
  STANDIN_EVENT("Controller", ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler)
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override {
    record("Controller.SetBoundsAndZoomFactor", {{"left", bounds.left}, {"top", bounds.top}, {"right", bounds.right},
                                                 {"bottom", bounds.bottom}, {"zoom", zoom}});
    bounds_ = bounds;
    zoom_ = zoom;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    record("Controller.MoveFocus", {{"reason", static_cast<int>(reason)}});
    return S_OK;
  }
  STANDIN_EVENT("Controller", MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
  STANDIN_EVENT("Controller", GotFocus, ICoreWebView2FocusChangedEventHandler)
  STANDIN_EVENT("Controller", LostFocus, ICoreWebView2FocusChangedEventHandler)
  STANDIN_EVENT("Controller", AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override { return give(parent, parent_); }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
    record("Controller.put_ParentWindow", {{"hwnd", reinterpret_cast<std::uintptr_t>(parent)}});
    parent_ = parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    record("Controller.NotifyParentWindowPositionChanged");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    record("Controller.Close");
    // The view is marked closed before the browser's end is announced, so whatever browser_closed
    // sets off already finds a view that refuses calls.
    webview_->close();
    browser_closed();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
    record("Controller.get_CoreWebView2");
    return give_object<ICoreWebView2>(webview, webview_);
  }

 private:
  HWND parent_;
  WebView* webview_;
  bool visible_ = true;
  RECT bounds_{};
  double zoom_ = 1.0;
};

// The view and controller that the raise functions act on. Both are null until the posted task of
// CreateCoreWebView2Controller has run, and need_webview guards the time before. They are changed
// on the UI thread by that task.
WebView* the_webview = nullptr;
class Controller;
Controller* the_controller = nullptr;

Json window_facts(HWND hwnd) {
  Json out{{"hwnd", reinterpret_cast<std::uintptr_t>(hwnd)}, {"is_window", IsWindow(hwnd) != FALSE}};
  // The remaining facts exist for a real window only, so a bad handle is reported with is_window
  // false and without title, client or top_level.
  if (!IsWindow(hwnd)) return out;
  wchar_t title[256] = {};
  // The buffer holds 255 characters and a terminator; a longer title is cut there.
  GetWindowTextW(hwnd, title, 256);
  RECT client{};
  GetClientRect(hwnd, &client);
  out["title"] = utf8(title);
  out["client"] = {client.right - client.left, client.bottom - client.top};
  // The root of a top-level window is the window itself, while a child's root is some other
  // window.
  out["top_level"] = GetAncestor(hwnd, GA_ROOT) == hwnd;
  return out;
}

// The factory the host starts from. It makes controllers, with the views behind them, and response
// objects. Controllers arrive later through a handler; responses are returned directly.
class Environment : public Object<ICoreWebView2Environment, IID_ICoreWebView2Environment> {
 public:
  Environment() : Object("Environment") { keep_for_life(); }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // The variables again: a host that leaves them set hands them to every program it starts.
    Json facts = window_facts(parent);
    facts["variables"] = runtime_variables();
    // Recorded before the handler is checked, so the test learns about the parent window and the
    // variables even from a call that is refused.
    record("Environment.CreateCoreWebView2Controller", facts);
    if (!handler) return E_POINTER;
    handler = ask_host_for(handler, "ICoreWebView2CreateCoreWebView2ControllerCompletedHandler");
    if (!handler) return E_NOINTERFACE;
    // Creation finishes in a later task, so the host must run its message loop to get its
    // controller. A forced failure is decided in that task too: the call itself returns S_OK, and
    // the handler gets the error with a null controller.
    post_to_ui([parent, handler] {
      if (creation_fails("controller")) {
        handler->Invoke(E_ACCESSDENIED, nullptr);
      } else {
        // A controller made after the last view closed (the browser's end) gets a view of its own.
        if (!the_webview || the_webview->closed()) the_webview = new WebView;
        // As long as the current view is open, a further controller shares it; the newest
        // controller is the one that receives keys afterwards.
        the_controller = new Controller(parent, the_webview);
        // The handler gets a borrowed pointer, as usual in COM for an in parameter: a host that
        // wants to keep the controller must add a reference before it returns.
        handler->Invoke(S_OK, the_controller);
      }
      handler->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    record("Environment.CreateWebResourceResponse", {{"status", status}, {"reason", optional_text(reason)},
                                                     {"headers", optional_text(headers)}, {"content", content != nullptr}});
    // The out pointer is checked before the response is built, so a refused call does not take a
    // reference to the stream.
    if (!response) return E_POINTER;
    *response = new Response(content, status, utf8(reason), utf8(headers));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    record("Environment.get_BrowserVersionString");
    return give(version, VERSION);
  }
  STANDIN_EVENT("Environment", NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler)
};

#undef STANDIN_EVENT

// How a test's event ends when there is nothing to raise it on.
bool need_webview(const Report& report) {
  if (the_webview) return true;
  report({{"error", "no webview yet"}});
  return false;
}

}  // namespace

// Made at the first call and the same object for every later one. No reference is added here, so a
// caller that passes the pointer on for keeping has to add one.
ICoreWebView2Environment* environment() {
  static Environment* const the_environment = new Environment;
  return the_environment;
}

std::string_view browser_version() { return VERSION; }

// The variable names one step, and the comparison is exact and covers the whole text. Unset, it
// makes nothing fail.
bool creation_fails(std::string_view step) {
  const char* value = std::getenv("OLVIO_STANDIN_FAIL");
  return value && step == value;
}

// A "json" member takes precedence and must be a string that holds JSON text; the host then gets
// no plain string from it. Otherwise "text" is used, empty if missing, and its JSON form is made
// by quoting: hi becomes "hi" with the quotes. The report follows at once, as this event has no
// deferral.
void raise_web_message(const Json& command, Report report) {
  if (!need_webview(report)) return;
  std::optional<std::string> text;
  std::string json;
  if (command.contains("json")) {
    json = command["json"].get<std::string>();
  } else {
    text = command.value("text", "");
    json = Json(*text).dump();
  }
  auto* args = new MessageArgs(command.value("id", 0), command.value("source", the_webview->source()), text, json);
  const int n = the_webview->WebMessageReceived_handlers.each<ICoreWebView2WebMessageReceivedEventHandler>(
      [&](auto* h) { h->Invoke(the_webview, args); });
  args->Release();
  report({{"handlers", n}});
}

// Runs the handlers and reports their verdict before it returns, which host_navigated relies on to
// go on in the same task. The view's address is not touched here: moving it is left to
// host_navigated or complete_navigation.
void raise_navigation_starting(const Json& command, Report report) {
  if (!need_webview(report)) return;
  const std::string uri = command.value("uri", "");
  auto* args = new NavigationArgs(command.value("id", 0), uri, command.value("user_initiated", false),
                                  command.value("redirected", false), the_webview->next_navigation());
  const int n = the_webview->NavigationStarting_handlers.each<ICoreWebView2NavigationStartingEventHandler>(
      [&](auto* h) { h->Invoke(the_webview, args); });
  // Read before the release below, which may give up the last reference to the arguments.
  const bool cancelled = args->cancelled();
  args->Release();
  report({{"cancel", cancelled}, {"handlers", n}, {"uri", uri}});
}

void raise_new_window(const Json& command, Report report) {
  if (!need_webview(report)) return;
  auto* args = new NewWindowArgs(command.value("id", 0), command.value("uri", ""), command.value("user_initiated", false),
                                 std::move(report));
  const int n = the_webview->NewWindowRequested_handlers.each<ICoreWebView2NewWindowRequestedEventHandler>(
      [&](auto* h) { h->Invoke(the_webview, args); });
  args->handlers_done(n);
  args->Release();
}

// Finds out first whether the host would be asked at all. If so, the handlers run and the
// arguments report later, possibly long after this function has returned when a deferral was
// taken. If not, the answer says where the request would go instead.
void raise_resource_request(const Json& command, Report report) {
  if (!need_webview(report)) return;
  const std::string uri = command.value("uri", "");
  const auto context = context_from(command.value("context", Json()), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
  const std::string source = command.value("source", "document");
  // Any other word, and a missing one, counts as a document request.
  const unsigned kind = source == "shared-worker"    ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER
                        : source == "service-worker" ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER
                                                     : COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
  // A browser asks the host only for what its filters cover; the rest goes to the
  // network, where every *.localhost name is the loopback address.
  if (!the_webview->filtered(uri, context, kind)) {
    Json out{{"filtered", false}, {"uri", uri}};
    const std::size_t host_at = uri.find("://");
    if (host_at != std::string::npos) {
      const std::string host = uri.substr(host_at + 3, uri.find('/', host_at + 3) - host_at - 3);
      if (host == "localhost" || host.ends_with(".localhost"))
        out["goes_to"] = uri.starts_with("https:") ? "127.0.0.1:443" : "127.0.0.1:80";
    }
    report(std::move(out));
    return;
  }
  auto* args = new ResourceArgs(
      command.value("id", 0), uri, context,
      [report, uri](Json out) {
        out["uri"] = uri;
        report(std::move(out));
      },
      command.value("digest", false));
  const int n = the_webview->WebResourceRequested_handlers.each<ICoreWebView2WebResourceRequestedEventHandler>(
      [&](auto* h) { h->Invoke(the_webview, args); });
  // Must come after the last handler, as it finishes the event if none of them took a deferral.
  args->handlers_done(n);
  args->Release();
}

void raise_process_failed(const Json& command, Report report) {
  if (!need_webview(report)) return;
  // Every kind COREWEBVIEW2_PROCESS_FAILED_KIND names, in its order, or a number
  // (one a later runtime may raise).
  static const char* const KINDS[] = {"browser-exited", "render-exited", "render-unresponsive",
                                      "frame-render-exited", "utility-exited", "sandbox-helper-exited",
                                      "gpu-exited", "ppapi-plugin-exited", "ppapi-broker-exited", "unknown-exited"};
  int number = 0;
  const Json kind_value = command.value("kind", Json("browser-exited"));
  // A number is passed on unchecked; a name is turned into its place in the table, so "gpu-exited"
  // gives 6. The table must therefore keep the order of the enumeration, starting at 0. An unknown
  // name is answered with an error before anything has changed or been raised.
  if (kind_value.is_number_integer()) {
    number = kind_value.get<int>();
  } else {
    const auto found = std::find(std::begin(KINDS), std::end(KINDS), kind_value.get<std::string>());
    if (found == std::end(KINDS)) {
      report({{"error", "unknown kind"}});
      return;
    }
    number = static_cast<int>(found - std::begin(KINDS));
  }
  const auto kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(number);
  // "When the browser process exits, the WebView control is closed": every later
  // call fails, and the host must make a new environment and controller.
  WebView* view = the_webview;
  // The view is closed before the handlers hear of it, so a handler that tries to navigate or run
  // a script in answer already gets the closed error. The other kinds leave the view open.
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    view->close();
    browser_crashed();
  }
  auto* args = new ProcessFailedArgs(kind);
  // Uses the pointer taken above and not the global, which may point to a new view if a handler
  // runs a message loop and a new controller is finished there.
  const int n = view->ProcessFailed_handlers.each<ICoreWebView2ProcessFailedEventHandler>(
      [&](auto* h) { h->Invoke(view, args); });
  args->Release();
  report({{"handlers", n}, {"kind", number}});
}

// Brings a navigation to its end in the order a host sees: SourceChanged if the address differs,
// ContentLoading if it succeeded, then NavigationCompleted. The last two share the id of the
// latest NavigationStarting. A failed navigation moves the address as well.
void complete_navigation(const Json& command, Report report) {
  if (!need_webview(report)) return;
  the_webview->set_source(command.value("uri", the_webview->source()));
  const bool success = command.value("success", true);
  const std::uint64_t id = the_webview->navigation();
  if (success) {
    auto* loading = new ContentLoadingArgs(id);
    the_webview->ContentLoading_handlers.each<ICoreWebView2ContentLoadingEventHandler>(
        [&](auto* h) { h->Invoke(the_webview, loading); });
    loading->Release();
  }
  auto* args = new CompletedArgs(success, success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                                                  : COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED, id);
  const int n = the_webview->NavigationCompleted_handlers.each<ICoreWebView2NavigationCompletedEventHandler>(
      [&](auto* h) { h->Invoke(the_webview, args); });
  args->Release();
  report({{"handlers", n}, {"source", the_webview->source()}});
}

// Plays the browser's part after Navigate or Reload, in a task of its own: raise
// NavigationStarting, move the address unless it was cancelled, then request the document if a
// filter covers it. Each event is reported under an id made here and marked "auto".
// NavigationCompleted is not raised; the test does that through complete_navigation.
void host_navigated(const std::string& uri) {
  post_to_ui([uri] {
    static int next_id = 1000000;  // the test's own ids stay below
    // The first navigation gets 1000000 and its document request, if there is one, 1000001. The
    // counter is a plain int, which is enough because the task and the callback inside it run on
    // the UI thread.
    const int id = next_id++;
    const Report report = [id](Json out) {
      out["reply"] = id;
      out["auto"] = true;
      send(out);
    };
    raise_navigation_starting({{"id", id}, {"uri", uri}, {"user_initiated", false}}, [report, uri](Json out) {
      out["event"] = "NavigationStarting";
      // The default of true matters when no view exists: the error report has no "cancel" member,
      // and the missing value then stops the sequence here.
      const bool cancelled = out.value("cancel", true);
      report(std::move(out));
      // The report has already been sent at this point, so the test hears of the navigation before
      // SourceChanged and the document request have their effect.
      if (cancelled || !the_webview) return;
      the_webview->set_source(uri);
      // raise_resource_request would answer an uncovered address with a report of its own.
      // Checking here first keeps such a report, which the test did not ask for, from being sent.
      if (!the_webview->filtered(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT)) return;
      const int request = next_id++;
      raise_resource_request({{"id", request}, {"uri", uri}, {"context", "document"}}, [request](Json out) {
        out["reply"] = request;
        out["auto"] = true;
        out["event"] = "WebResourceRequested";
        send(out);
      });
    });
  });
}

// An unset and an empty variable both give the fallback. Any other text goes through atoi, which
// makes 0 of something that is not a number, and as an interface level 0 offers no newer
// interface.
int offered_level(const char* variable, int fallback) {
  const char* value = std::getenv(variable);
  return value && *value ? std::atoi(value) : fallback;
}

void raise_accelerator_key(const Json& command, Report report) {
  if (!need_webview(report) || !the_controller) return;
  // The modifiers as GetKeyState reads them on this thread while the event runs.
  BYTE keys[256] = {};
  // The thread's real key state is saved, so that the made-up modifiers end with the event. The
  // copy keeps all other keys as they were and changes the three modifiers.
  GetKeyboardState(keys);
  BYTE held[256];
  std::copy(std::begin(keys), std::end(keys), std::begin(held));
  // The high bit, 0x80, marks a key as down. A modifier the command does not mention is set to up,
  // even if it is being held on the real keyboard.
  auto hold = [&](int vk, bool down) { held[vk] = down ? 0x80 : 0; };
  hold(VK_CONTROL, command.value("ctrl", false));
  hold(VK_MENU, command.value("alt", false));
  hold(VK_SHIFT, command.value("shift", false));
  SetKeyboardState(held);
  auto* args = new AcceleratorArgs(command.value("vk", 0u));
  const int n = the_controller->AcceleratorKeyPressed_handlers.each<ICoreWebView2AcceleratorKeyPressedEventHandler>(
      [&](auto* h) { h->Invoke(the_controller, args); });
  // Restored as soon as the handlers are through and before the report goes out, so nothing later
  // on this thread sees the made-up modifiers.
  SetKeyboardState(keys);
  // Reads the setting's field directly, so the record shows no get call the host did not make. The
  // arguments are released after this, since the report still needs handled().
  report({{"handled", args->handled()}, {"handlers", n},
          {"browser_keys_enabled", the_webview->settings().AreBrowserAcceleratorKeysEnabled_}});
  args->Release();
}

void raise_download_starting(const Json& command, Report report) {
  if (!need_webview(report)) return;
  auto* args = new DownloadArgs(command.value("uri", ""));
  const int n = the_webview->DownloadStarting_handlers.each<ICoreWebView2DownloadStartingEventHandler>(
      [&](auto* h) { h->Invoke(the_webview, args); });
  // Unhandled, the runtime shows its own download flyout ("DownloadStarting").
  report({{"cancel", args->cancel_}, {"handled", args->handled_}, {"flyout", !args->handled_}, {"handlers", n}});
  args->Release();
}

void raise_context_menu(const Json& command, Report report) {
  if (!need_webview(report)) return;
  // With default menus switched off there is no menu to ask about: no handler is called, and the
  // empty list tells the test that nothing would be shown.
  if (!the_webview->settings().AreDefaultContextMenusEnabled_) {
    report({{"shown", Json::array()}, {"handlers", 0}});
    return;
  }
  auto* items = new MenuItems(command.value("items", std::vector<std::string>{}));
  auto* args = new MenuArgs(items);
  const int n = the_webview->ContextMenuRequested_handlers.each<ICoreWebView2ContextMenuRequestedEventHandler>(
      [&](auto* h) { h->Invoke(the_webview, args); });
  // The names are taken after the handlers, so they are what is left of the menu: for items a, b
  // and c with index 1 removed, the report shows a and c.
  report({{"shown", items->names()}, {"handlers", n}});
  args->Release();
}

void raise_permission(const Json& command, Report report) {
  if (!need_webview(report)) return;
  // The requesting address defaults to the page shown, and the kind is passed on as a bare number
  // without a check.
  auto* args = new PermissionArgs(command.value("uri", the_webview->source()),
                                  static_cast<COREWEBVIEW2_PERMISSION_KIND>(command.value("kind", 0)));
  const int n = the_webview->PermissionRequested_handlers.each<ICoreWebView2PermissionRequestedEventHandler>(
      [&](auto* h) { h->Invoke(the_webview, args); });
  const char* const STATES[] = {"default", "allow", "deny"};
  // The clamp keeps the index inside the table whatever a handler has stored: a state of 5 is
  // reported as "deny" and a negative one as "default".
  report({{"state", STATES[std::clamp(static_cast<int>(args->state()), 0, 2)]}, {"handlers", n}});
  args->Release();
}

}  // namespace standin

// The COM pieces the WebView2 host is made of: the IIDs of the interfaces it
// implements (mingw-w64 has no WebView2Guid.lib; webview2_iids.cpp defines them from
// the header's MIDL_INTERFACE texts), a handler object per callback, and the
// CoTaskMem strings the API hands back and takes.
//   auto handler = make_handler<ICoreWebView2ProcessFailedEventHandler>(
//       [](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) { return S_OK; });
// mingw-w64's wrl.h has no Callback, hence make_handler; and its ComPtr::Attach adds
// a reference where Microsoft's takes one over, which leaks every object made with
// it, hence ComRef.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <WebView2.h>

#include "platform/windows/webview2_newer.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace olvio::platform {

// One reference to a COM object. ComRef(p) adds a reference; adopt(p) takes over
// the one p comes with; put() is for an out parameter.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(std::nullptr_t) {}
  ComRef(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  ComRef(const ComRef& other) : ComRef(other.object_) {}
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComRef() { reset(); }

  static ComRef adopt(T* object) {
    ComRef ref;
    ref.object_ = object;
    return ref;
  }
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) object->Release();
  }
  T** put() {
    reset();
    return &object_;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// "97E9FBD9-646A-4B75-8682-149B71DACE59" as a GUID, at compile time.
constexpr GUID guid_from_text(std::string_view text) {
  auto hex = [&](std::size_t at, std::size_t digits) {
    std::uint64_t value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      const char c = text.at(i);
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : throw "not a hexadecimal digit";
      value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
  };
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    throw "not a GUID";
  GUID guid{};
  guid.Data1 = static_cast<unsigned long>(hex(0, 8));
  guid.Data2 = static_cast<unsigned short>(hex(9, 4));
  guid.Data3 = static_cast<unsigned short>(hex(14, 4));
  guid.Data4[0] = static_cast<unsigned char>(hex(19, 2));
  guid.Data4[1] = static_cast<unsigned char>(hex(21, 2));
  for (std::size_t i = 0; i < 6; ++i) guid.Data4[2 + i] = static_cast<unsigned char>(hex(24 + 2 * i, 2));
  return guid;
}

template <class Interface>
const IID& iid_of();

#define OLVIO_WEBVIEW2_IID(Interface) \
  template <>                         \
  inline const IID& iid_of<Interface>() { return IID_##Interface; }
OLVIO_WEBVIEW2_IID(ICoreWebView2EnvironmentOptions)
OLVIO_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2WebMessageReceivedEventHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2NavigationStartingEventHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2NavigationCompletedEventHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2NewWindowRequestedEventHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2WebResourceRequestedEventHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2ProcessFailedEventHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2ExecuteScriptCompletedHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2PermissionRequestedEventHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2AcceleratorKeyPressedEventHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2DownloadStartingEventHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2ContextMenuRequestedEventHandler)
OLVIO_WEBVIEW2_IID(ICoreWebView2_4)
OLVIO_WEBVIEW2_IID(ICoreWebView2_11)
OLVIO_WEBVIEW2_IID(ICoreWebView2_22)
OLVIO_WEBVIEW2_IID(ICoreWebView2Settings3)
OLVIO_WEBVIEW2_IID(ICoreWebView2Settings4)
OLVIO_WEBVIEW2_IID(ICoreWebView2Settings5)
OLVIO_WEBVIEW2_IID(ICoreWebView2Settings6)
OLVIO_WEBVIEW2_IID(IStream)  // the body of an answer (body_stream.cpp)
#undef OLVIO_WEBVIEW2_IID
// Ours is the header's prefix of it: the header's IID, as a 0.9 runtime asks.
template <>
inline const IID& iid_of<ICoreWebView2EnvironmentOptionsV1>() { return IID_ICoreWebView2EnvironmentOptions; }

// The SDK in the tree predates 1.0, and 1.0 gave every interface a new IID while
// keeping the vtables of the handlers (and the options' as a prefix): a current
// runtime asks our objects for these, an old one for the header's. From the
// MIDL_INTERFACE texts of Microsoft's WebView2.h of the 1.0 and later SDKs
// (Microsoft.Web.WebView2 on NuGet), each checked against more than one published
// copy of that header or of the package's interop assembly. The handlers declared
// in webview2_newer.hpp carry their 1.0-era IIDs already. A wrong IID fails
// silently ("not supported"), hence the stand-in's own copy of this table.
template <class Interface>
const IID* current_iid_of() {
  return nullptr;  // the same IID in both, or an interface no runtime asks us for
}
#define OLVIO_WEBVIEW2_CURRENT_IID(Interface, text)       \
  template <>                                           \
  inline const IID* current_iid_of<Interface>() {       \
    static constexpr IID iid = guid_from_text(text);    \
    return &iid;                                        \
  }
OLVIO_WEBVIEW2_CURRENT_IID(ICoreWebView2EnvironmentOptionsV1, "2FDE08A8-1E9A-4766-8C05-95A9CEB9D1C5")
OLVIO_WEBVIEW2_CURRENT_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                           "4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D")
OLVIO_WEBVIEW2_CURRENT_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                           "6C4819F3-C9B7-4260-8127-C9F5BDE7F68C")
OLVIO_WEBVIEW2_CURRENT_IID(ICoreWebView2WebMessageReceivedEventHandler, "57213F19-00E6-49FA-8E07-898EA01ECBD2")
OLVIO_WEBVIEW2_CURRENT_IID(ICoreWebView2NavigationStartingEventHandler, "9ADBE429-F36D-432B-9DDC-F8881FBD76E3")
OLVIO_WEBVIEW2_CURRENT_IID(ICoreWebView2NavigationCompletedEventHandler, "D33A35BF-1C49-4F98-93AB-006E0533FE1C")
OLVIO_WEBVIEW2_CURRENT_IID(ICoreWebView2NewWindowRequestedEventHandler, "D4C185FE-C81C-4989-97AF-2D3FA7AB5651")
OLVIO_WEBVIEW2_CURRENT_IID(ICoreWebView2WebResourceRequestedEventHandler, "AB00B74C-15F1-4646-80E8-E76341D25D71")
OLVIO_WEBVIEW2_CURRENT_IID(ICoreWebView2ProcessFailedEventHandler, "79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1")
OLVIO_WEBVIEW2_CURRENT_IID(ICoreWebView2ExecuteScriptCompletedHandler, "49511172-CC67-4BCA-9923-137112F4C4CC")
OLVIO_WEBVIEW2_CURRENT_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                           "B99369F3-9B11-47B5-BC6F-8E7895FCEA17")
OLVIO_WEBVIEW2_CURRENT_IID(ICoreWebView2PermissionRequestedEventHandler, "15E1C6A3-C72A-4DF3-91D7-D097FBEC6BFD")
OLVIO_WEBVIEW2_CURRENT_IID(ICoreWebView2AcceleratorKeyPressedEventHandler, "B29C7E28-FA79-41A8-8E44-65811C76DCB2")
#undef OLVIO_WEBVIEW2_CURRENT_IID

// The newer interface of an object, or empty where the runtime is older.
template <class Wanted, class Have>
ComRef<Wanted> query(const ComRef<Have>& object) {
  ComRef<Wanted> wanted;
  if (!object || FAILED(object->QueryInterface(iid_of<Wanted>(), reinterpret_cast<void**>(wanted.put()))))
    return {};
  return wanted;
}

// IUnknown done once: reference counting (atomic: the runtime may release on a
// thread of its own) and QueryInterface for IUnknown and the one interface, by the
// header's IID and by the 1.0 one.
template <class Interface>
class ComObject : public Interface {
 public:
  virtual ~ComObject() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    const IID* current = current_iid_of<Interface>();
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_of<Interface>()) ||
        (current != nullptr && IsEqualIID(iid, *current))) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

template <class Interface, class F, class Signature = decltype(&Interface::Invoke)>
class Handler;

// A callback interface (one Invoke) over a function object. Nothing is thrown back
// into the runtime: an escaping exception becomes E_UNEXPECTED.
template <class Interface, class F, class... Args>
class Handler<Interface, F, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final : public ComObject<Interface> {
 public:
  explicit Handler(F body) : body_(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return body_(args...);
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

 private:
  F body_;
};

// Empty when out of memory; the call it is handed to then fails with E_INVALIDARG or
// E_POINTER, which the caller reports like any other failure.
template <class Interface, class F>
ComRef<Interface> make_handler(F body) {
  return ComRef<Interface>::adopt(new (std::nothrow) Handler<Interface, F>(std::move(body)));
}

// A string the API allocated for us, as UTF-16, freed.
inline std::wstring take_com_string(LPWSTR text) {
  std::wstring copy = text != nullptr ? std::wstring(text) : std::wstring();
  ::CoTaskMemFree(text);
  return copy;
}

// A string for the API to own and free (the getters of our options object).
inline HRESULT give_com_string(std::wstring_view text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  text.copy(copy, text.size());
  copy[text.size()] = L'\0';
  *out = copy;
  return S_OK;
}

}  // namespace olvio::platform

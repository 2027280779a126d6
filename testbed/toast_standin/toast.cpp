// The WinRT classes a toast needs, as a test's DLL: registered in the Wine prefix
// under HKLM\Software\Microsoft\WindowsRuntime\ActivatableClassId for each class
// name (DllPath, ActivationType 0), combase's RoGetActivationFactory loads it and
// calls DllGetActivationFactory, as it does for Windows' own classes. Nothing is
// shown: each Show appends one JSON line {"app_id", "xml", "pid", "thread"} to the
// file that OLVIO_TEST_TOAST_LOG names, and a call the client should not make is
// recorded there too ({"call", "args"}), so that an unexpected path shows up.
#include <windows.h>
#include <activation.h>
#include <inspectable.h>
#include <winstring.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

using Json = nlohmann::json;

// The documented interface ids, as the client declares them.
constexpr IID IID_TOAST_MANAGER_STATICS = {0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
constexpr IID IID_TOAST_NOTIFIER = {0x75927b93, 0x03f3, 0x41ec, {0x91, 0xd3, 0x6e, 0x5b, 0xac, 0x1b, 0x38, 0xe7}};
constexpr IID IID_TOAST_NOTIFICATION_FACTORY = {
    0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
constexpr IID IID_TOAST_NOTIFICATION = {0x997e2675, 0x059e, 0x4e60, {0x8b, 0x06, 0x17, 0x60, 0x91, 0x7c, 0x8b, 0x80}};
constexpr IID IID_XML_DOCUMENT = {0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
constexpr IID IID_INSPECTABLE = {0xaf86e2e0, 0xb12d, 0x4c6a, {0x9c, 0x5a, 0xd7, 0xaa, 0x65, 0x10, 0x1e, 0x90}};
constexpr IID IID_ACTIVATION_FACTORY = {0x00000035, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_XML_DOCUMENT_IO = {0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring text_of(HSTRING value) {
  UINT32 length = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(value, &length);
  return raw ? std::wstring(raw, length) : std::wstring();
}

std::string iid_text(REFIID iid) {
  wchar_t text[64] = {};
  StringFromGUID2(iid, text, 64);
  return utf8(text);
}

// One line per record; the lines of concurrent calls never mix.
void log_line(Json line) {
  static std::mutex mutex;
  wchar_t path[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"OLVIO_TEST_TOAST_LOG", path, MAX_PATH) == 0) return;
  line["pid"] = GetCurrentProcessId();
  line["thread"] = GetCurrentThreadId();
  const std::string text = line.dump() + "\n";
  const std::lock_guard lock(mutex);
  const HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  FlushFileBuffers(file);
  CloseHandle(file);
}

void log_call(std::string_view call, Json args = Json::object()) {
  log_line({{"call", call}, {"args", std::move(args)}});
}

// IInspectable's own three slots, the same for every object here.
#define OLVIO_INSPECTABLE(class_name)                                                            \
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {                         \
    if (count) *count = 0;                                                                       \
    if (iids) *iids = nullptr;                                                                   \
    return S_OK;                                                                                 \
  }                                                                                              \
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {                        \
    return WindowsCreateString(class_name, static_cast<UINT32>(wcslen(class_name)), name);       \
  }                                                                                              \
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {                          \
    if (level) *level = BaseTrust;                                                               \
    return S_OK;                                                                                 \
  }

// Reference counting shared by the objects; each deletes itself at zero.
class Counted {
 public:
  virtual ~Counted() = default;
  ULONG add_ref() { return static_cast<ULONG>(++refs_); }
  ULONG release() {
    const long left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left < 0 ? 0 : left);
  }

 private:
  std::atomic<long> refs_{1};
};

#define OLVIO_COUNTED                                                       \
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }          \
  ULONG STDMETHODCALLTYPE Release() override { return release(); }

// ---- Windows.Data.Xml.Dom.XmlDocument ------------------------------------------

// IXmlDocumentIO, in its documented order.
struct XmlDocumentIo : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file, IInspectable** action) = 0;
};

// IXmlDocument is only passed on by the client: the object answers for it with an
// IInspectable whose further slots are never called.
class XmlDocument final : public XmlDocumentIo, public Counted {
 public:
  static constexpr const wchar_t* NAME = L"Windows.Data.Xml.Dom.XmlDocument";
  OLVIO_COUNTED
  OLVIO_INSPECTABLE(NAME)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_INSPECTABLE) || IsEqualIID(iid, IID_XML_DOCUMENT) ||
        IsEqualIID(iid, IID_XML_DOCUMENT_IO)) {
      *out = static_cast<XmlDocumentIo*>(this);
      AddRef();
      return S_OK;
    }
    log_call("XmlDocument.QueryInterface", {{"iid", iid_text(iid)}, {"refused", true}});
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) override {
    xml_ = text_of(xml);
    loaded_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable*) override { return LoadXml(xml); }
  HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable*, IInspectable**) override {
    log_call("XmlDocument.SaveToFileAsync");
    return E_NOTIMPL;
  }
  const std::wstring& xml() const { return xml_; }
  bool loaded() const { return loaded_; }

 private:
  std::wstring xml_;
  bool loaded_ = false;
};

// Only this DLL's documents can be a toast's content: found by their vtable.
XmlDocument* as_document(IInspectable* content) {
  if (!content) return nullptr;
  void* io = nullptr;
  if (FAILED(content->QueryInterface(IID_XML_DOCUMENT_IO, &io))) return nullptr;
  auto* document = dynamic_cast<XmlDocument*>(static_cast<XmlDocumentIo*>(io));
  static_cast<IUnknown*>(io)->Release();
  return document;
}

// ---- Windows.UI.Notifications.ToastNotification ---------------------------------

class Toast final : public IInspectable, public Counted {
 public:
  static constexpr const wchar_t* NAME = L"Windows.UI.Notifications.ToastNotification";
  explicit Toast(std::wstring xml) : xml_(std::move(xml)) {}
  OLVIO_COUNTED
  OLVIO_INSPECTABLE(NAME)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_INSPECTABLE) || IsEqualIID(iid, IID_TOAST_NOTIFICATION)) {
      *out = static_cast<IInspectable*>(this);
      AddRef();
      return S_OK;
    }
    log_call("ToastNotification.QueryInterface", {{"iid", iid_text(iid)}, {"refused", true}});
    *out = nullptr;
    return E_NOINTERFACE;
  }
  const std::wstring& xml() const { return xml_; }

 private:
  std::wstring xml_;
};

// IToastNotificationFactory
struct ToastFactoryInterface : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* content, IInspectable** result) = 0;
};

// ---- Windows.UI.Notifications.ToastNotifier --------------------------------------

// IToastNotifier, up to Show.
struct ToastNotifierInterface : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IInspectable* notification) = 0;
};

class Notifier final : public ToastNotifierInterface, public Counted {
 public:
  static constexpr const wchar_t* NAME = L"Windows.UI.Notifications.ToastNotifier";
  explicit Notifier(Json app_id) : app_id_(std::move(app_id)) {}
  OLVIO_COUNTED
  OLVIO_INSPECTABLE(NAME)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_INSPECTABLE) || IsEqualIID(iid, IID_TOAST_NOTIFIER)) {
      *out = static_cast<ToastNotifierInterface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Show(IInspectable* notification) override {
    auto* toast = dynamic_cast<Toast*>(notification);
    if (!toast) {
      log_call("ToastNotifier.Show", {{"error", "not a toast of this DLL"}});
      return E_INVALIDARG;
    }
    log_line({{"app_id", app_id_}, {"xml", utf8(toast->xml())}});
    return S_OK;
  }

 private:
  Json app_id_;
};

// IToastNotificationManagerStatics, up to CreateToastNotifierWithId.
struct ManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IInspectable** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING application_id, IInspectable** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(int kind, IInspectable** result) = 0;
};

// ---- The activation factories -------------------------------------------------------

// One factory per class: IActivationFactory, and the class's statics or factory
// interface where it has one.
class Factory final : public IActivationFactory, public ManagerStatics, public ToastFactoryInterface, public Counted {
 public:
  enum class Kind { Manager, Document, Toast };
  explicit Factory(Kind kind) : kind_(kind) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_INSPECTABLE) || IsEqualIID(iid, IID_ACTIVATION_FACTORY))
      *out = static_cast<IActivationFactory*>(this);
    else if (kind_ == Kind::Manager && IsEqualIID(iid, IID_TOAST_MANAGER_STATICS))
      *out = static_cast<ManagerStatics*>(this);
    else if (kind_ == Kind::Toast && IsEqualIID(iid, IID_TOAST_NOTIFICATION_FACTORY))
      *out = static_cast<ToastFactoryInterface*>(this);
    if (!*out) {
      log_call("Factory.QueryInterface", {{"class", static_cast<int>(kind_)}, {"iid", iid_text(iid)}, {"refused", true}});
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    if (count) *count = 0;
    if (iids) *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    const wchar_t* text = kind_ == Kind::Manager ? L"Windows.UI.Notifications.ToastNotificationManager"
                          : kind_ == Kind::Document ? XmlDocument::NAME
                                                    : Toast::NAME;
    return WindowsCreateString(text, static_cast<UINT32>(wcslen(text)), name);
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    if (level) *level = BaseTrust;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    if (!instance) return E_POINTER;
    *instance = nullptr;
    if (kind_ != Kind::Document) {
      log_call("Factory.ActivateInstance", {{"class", static_cast<int>(kind_)}, {"error", "not activatable"}});
      return E_NOTIMPL;
    }
    *instance = static_cast<XmlDocumentIo*>(new XmlDocument());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CreateToastNotifier(IInspectable** result) override {
    if (!result) return E_POINTER;
    *result = static_cast<ToastNotifierInterface*>(new Notifier(nullptr));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING application_id, IInspectable** result) override {
    if (!result) return E_POINTER;
    *result = static_cast<ToastNotifierInterface*>(new Notifier(utf8(text_of(application_id))));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTemplateContent(int, IInspectable** result) override {
    log_call("ToastNotificationManager.GetTemplateContent");
    if (result) *result = nullptr;
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* content, IInspectable** result) override {
    if (!result) return E_POINTER;
    *result = nullptr;
    XmlDocument* document = as_document(content);
    if (!document || !document->loaded()) {
      log_call("ToastNotification.CreateToastNotification", {{"error", "content is no loaded XmlDocument"}});
      return E_INVALIDARG;
    }
    *result = new Toast(document->xml());
    return S_OK;
  }

 private:
  Kind kind_;
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI DllGetActivationFactory(HSTRING class_id, IActivationFactory** factory) {
  if (!factory) return E_POINTER;
  *factory = nullptr;
  const std::wstring name = text_of(class_id);
  Factory::Kind kind;
  if (name == L"Windows.UI.Notifications.ToastNotificationManager") kind = Factory::Kind::Manager;
  else if (name == XmlDocument::NAME) kind = Factory::Kind::Document;
  else if (name == Toast::NAME) kind = Factory::Kind::Toast;
  else {
    log_call("DllGetActivationFactory", {{"class", utf8(name)}, {"error", "class not served"}});
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  *factory = static_cast<IActivationFactory*>(new Factory(kind));
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }

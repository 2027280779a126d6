// Desktop services on Windows: the shell's open action for addresses and files, and
// toasts through the Windows notification service. Every failure is ignored, as
// the seam says; none of them shows a dialog.
#include "platform/desktop.hpp"

#include <windows.h>
#include <inspectable.h>
#include <roapi.h>
#include <shellapi.h>
#include <winstring.h>

#include <memory>
#include <string>

#include "platform/windows/app_identity.hpp"
#include "platform/windows/toast_xml.hpp"
#include "platform/windows/wide.hpp"

namespace olvio::platform {
namespace {

// ---- The shell's open action -------------------------------------------------

// NB: SEE_MASK_NOASYNC because a caller may end the process right after (the
// runtime prompt does); SEE_MASK_FLAG_NO_UI because a missing handler must not
// show the shell's error box.
void shell_open(const std::wstring& target, const wchar_t* file_class) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | (file_class != nullptr ? SEE_MASK_CLASSNAME : 0);
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.lpClass = file_class;
  info.nShow = SW_SHOWNORMAL;
  ::ShellExecuteExW(&info);
}

// "scheme:" with a scheme of two characters or more (RFC 3986 §3.1): a drive path
// such as C:\x.exe, or a bare name, would be run as a program instead.
bool has_url_scheme(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(uri[0])) return false;
  for (const char c : uri.substr(1, colon - 1))
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// ---- WinRT, declared here --------------------------------------------------------
// mingw-w64 has no headers for the notification and XML DOM classes: these are the
// documented interfaces, each with its slots in their documented order up to the
// last one called.

constexpr IID IID_TOAST_MANAGER_STATICS = {0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
constexpr IID IID_TOAST_NOTIFICATION_FACTORY = {
    0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
constexpr IID IID_XML_DOCUMENT = {0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
constexpr IID IID_XML_DOCUMENT_IO = {0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};

}  // namespace

// NB: outside the anonymous namespace. GCC takes a class there to have no subclass
// beyond this file, finds none implementing these interfaces, and compiles every
// call through them as unreachable: the first one then jumps to a wild address.
namespace winrt_abi {

// Windows.Data.Xml.Dom.IXmlDocumentIO
struct XmlDocumentIo : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
};
// Windows.UI.Notifications.IToastNotification: only passed on.
struct ToastNotification : IInspectable {};
// Windows.UI.Notifications.IToastNotificationFactory; content is an IXmlDocument.
struct ToastNotificationFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* content, ToastNotification** result) = 0;
};
// Windows.UI.Notifications.IToastNotifier
struct ToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(ToastNotification* notification) = 0;
};
// Windows.UI.Notifications.IToastNotificationManagerStatics
struct ToastNotificationManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(ToastNotifier** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING application_id, ToastNotifier** result) = 0;
};

}  // namespace winrt_abi

namespace {

using winrt_abi::ToastNotification;
using winrt_abi::ToastNotificationFactory;
using winrt_abi::ToastNotificationManagerStatics;
using winrt_abi::ToastNotifier;
using winrt_abi::XmlDocumentIo;

// combase's WinRT calls, looked up once: a system without them (or Wine without the
// classes) only loses its toasts, instead of the program failing to load.
struct WinRt {
  HRESULT(WINAPI* initialize)(RO_INIT_TYPE) = nullptr;
  void(WINAPI* uninitialize)() = nullptr;
  HRESULT(WINAPI* get_activation_factory)(HSTRING, REFIID, void**) = nullptr;
  HRESULT(WINAPI* activate_instance)(HSTRING, IInspectable**) = nullptr;
  HRESULT(WINAPI* create_string)(PCNZWCH, UINT32, HSTRING*) = nullptr;
  HRESULT(WINAPI* delete_string)(HSTRING) = nullptr;
  bool usable() const {
    return initialize && uninitialize && get_activation_factory && activate_instance && create_string && delete_string;
  }
};

template <class F>
void look_up(HMODULE module, const char* name, F& function) {
  function = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

const WinRt& winrt() {
  static const WinRt loaded = [] {
    WinRt rt;
    const HMODULE combase = ::LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (combase == nullptr) return rt;
    look_up(combase, "RoInitialize", rt.initialize);
    look_up(combase, "RoUninitialize", rt.uninitialize);
    look_up(combase, "RoGetActivationFactory", rt.get_activation_factory);
    look_up(combase, "RoActivateInstance", rt.activate_instance);
    look_up(combase, "WindowsCreateString", rt.create_string);
    look_up(combase, "WindowsDeleteString", rt.delete_string);
    return rt;
  }();
  return loaded;
}

struct ReleaseCom {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <class T>
using Com = std::unique_ptr<T, ReleaseCom>;

class HString {
 public:
  HString(const WinRt& rt, std::wstring_view text) : rt_(rt) {
    if (FAILED(rt.create_string(text.data(), static_cast<UINT32>(text.size()), &value_))) value_ = nullptr;
  }
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  ~HString() {
    if (value_ != nullptr) rt_.delete_string(value_);
  }
  HSTRING get() const { return value_; }

 private:
  const WinRt& rt_;
  HSTRING value_ = nullptr;
};

template <class T>
Com<T> activation_factory(const WinRt& rt, std::wstring_view class_name, const IID& iid) {
  void* factory = nullptr;
  if (FAILED(rt.get_activation_factory(HString(rt, class_name).get(), iid, &factory))) return nullptr;
  return Com<T>(static_cast<T*>(factory));
}

template <class T>
Com<T> query(IUnknown* object, const IID& iid) {
  void* result = nullptr;
  if (FAILED(object->QueryInterface(iid, &result))) return nullptr;
  return Com<T>(static_cast<T*>(result));
}

// Needs an initialised apartment; every object is released before it returns.
void show_toast_here(const WinRt& rt, const std::wstring& xml) {
  auto manager = activation_factory<ToastNotificationManagerStatics>(
      rt, L"Windows.UI.Notifications.ToastNotificationManager", IID_TOAST_MANAGER_STATICS);
  if (!manager) return;
  ToastNotifier* notifier_out = nullptr;
  if (FAILED(manager->CreateToastNotifierWithId(HString(rt, toast_app_id()).get(), &notifier_out))) return;
  const Com<ToastNotifier> notifier(notifier_out);

  IInspectable* document_out = nullptr;
  if (FAILED(rt.activate_instance(HString(rt, L"Windows.Data.Xml.Dom.XmlDocument").get(), &document_out))) return;
  const Com<IInspectable> document(document_out);
  const auto loader = query<XmlDocumentIo>(document.get(), IID_XML_DOCUMENT_IO);
  if (!loader || FAILED(loader->LoadXml(HString(rt, xml).get()))) return;
  const auto content = query<IInspectable>(document.get(), IID_XML_DOCUMENT);
  if (!content) return;

  auto factory = activation_factory<ToastNotificationFactory>(rt, L"Windows.UI.Notifications.ToastNotification",
                                                              IID_TOAST_NOTIFICATION_FACTORY);
  if (!factory) return;
  ToastNotification* toast_out = nullptr;
  if (FAILED(factory->CreateToastNotification(content.get(), &toast_out))) return;
  const Com<ToastNotification> toast(toast_out);
  notifier->Show(toast.get());
}

void append_escaped(std::wstring& out, std::wstring_view text) {
  for (const wchar_t c : text) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'"': out += L"&quot;"; break;
      case L'\'': out += L"&apos;"; break;
      default:
        if ((c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') || c == 0xFFFE || c == 0xFFFF)
          out += L' ';
        else
          out += c;
    }
  }
}

}  // namespace

std::wstring toast_xml(std::string_view text) {
  std::wstring xml = L"<toast><visual><binding template=\"ToastGeneric\"><text>Olvio</text><text>";
  append_escaped(xml, to_wide(text));
  xml += L"</text></binding></visual><audio silent=\"true\"/></toast>";
  return xml;
}

void show_toast(std::string_view text) {
  const WinRt& rt = winrt();
  if (!rt.usable()) return;
  // A worker gets an apartment for the call; a thread already in a single-threaded
  // one (the UI thread, which the webview needs as it is) answers RPC_E_CHANGED_MODE
  // and uses that.
  const HRESULT apartment = rt.initialize(RO_INIT_MULTITHREADED);
  if (FAILED(apartment) && apartment != RPC_E_CHANGED_MODE) return;
  show_toast_here(rt, toast_xml(text));
  if (SUCCEEDED(apartment)) rt.uninitialize();
}

void open_with_default_handler(std::string_view uri) {
  if (!has_url_scheme(uri)) return;
  shell_open(to_wide(uri), nullptr);
}

// The handler registered for .pdf, whatever the file's own name: the shell picks a
// program by extension, and the page chose the name.
void open_file_with_default_for_type(const std::filesystem::path& file, std::string_view content_type) {
  if (content_type == "application/pdf") shell_open(file.native(), L".pdf");
}

}  // namespace olvio::platform

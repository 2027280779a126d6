// The IIDs of the WebView2 interfaces this program implements, copied from the
// MIDL_INTERFACE attributes of the SDK's WebView2.h (mingw-w64 has no
// WebView2Guid.lib). Defined once here; WebView2.h declares them.
#include "platform/windows/webview2_com.hpp"

using olvio::platform::guid_from_text;

// constinit forces guid_from_text to run during compilation, so a text with a misplaced dash, a
// wrong length or a non-hex digit reaches one of its throws and stops the build. extern is needed
// because a namespace-scope const is otherwise local to its file.
extern "C" constinit const IID IID_ICoreWebView2EnvironmentOptions =
    guid_from_text("97E9FBD9-646A-4B75-8682-149B71DACE59");
// Data1 becomes 0x8B4F98CE, Data2 0xDB0D and Data3 0x4E71; the last sixteen digits fill Data4 byte
// by byte in text order, starting 0x85, 0xFD.
extern "C" constinit const IID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler =
    guid_from_text("8B4F98CE-DB0D-4E71-85FD-C4C4EF1F2630");
extern "C" constinit const IID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler =
    guid_from_text("86EF6808-3C3F-4C6F-975E-8CE0B98F70BA");
// A wrong but valid digit still compiles; ComObject::QueryInterface then answers E_NOINTERFACE to
// a request for the real IID.
extern "C" constinit const IID IID_ICoreWebView2WebMessageReceivedEventHandler =
    guid_from_text("199328C8-9964-4F5F-84E6-E875B1B763D6");
extern "C" constinit const IID IID_ICoreWebView2NavigationStartingEventHandler =
    guid_from_text("073337A4-64D2-4C7E-AC9F-987F0F613497");
extern "C" constinit const IID IID_ICoreWebView2NavigationCompletedEventHandler =
    guid_from_text("9F921239-20C4-455F-9E3F-6047A50E248B");
extern "C" constinit const IID IID_ICoreWebView2NewWindowRequestedEventHandler =
    guid_from_text("ACAA30EF-A40C-47BD-9CB9-D9C2AADC9FCB");
extern "C" constinit const IID IID_ICoreWebView2WebResourceRequestedEventHandler =
    guid_from_text("F6DC79F2-E1FA-4534-8968-4AFF10BBAA32");
extern "C" constinit const IID IID_ICoreWebView2ProcessFailedEventHandler =
    guid_from_text("7D2183F9-CCA8-40F2-91A9-EAFAD32C8A9B");
extern "C" constinit const IID IID_ICoreWebView2ExecuteScriptCompletedHandler =
    guid_from_text("3B717C93-3ED5-4450-9B13-7F56AA367AC7");
// Another handler interface needs its OLVIO_WEBVIEW2_IID line in the header too, since iid_of has
// no general definition.
extern "C" constinit const IID IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler =
    guid_from_text("7082ABED-0591-428F-A722-60C2F814546B");

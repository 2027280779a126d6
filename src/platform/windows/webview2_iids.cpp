// The IIDs of the WebView2 interfaces this program implements, copied from the
// MIDL_INTERFACE attributes of the SDK's WebView2.h (mingw-w64 has no
// WebView2Guid.lib). Defined once here; WebView2.h declares them. The same
// interfaces' IIDs from 1.0 on are current_iid_of's (webview2_com.hpp).
#include "platform/windows/webview2_com.hpp"
#include "platform/windows/webview2_newer.hpp"

using olvio::platform::guid_from_text;

// constinit forces guid_from_text to run at compile time, so a text of the wrong length, a
// misplaced dash or a non-hex digit reaches a throw and stops the build, while a wrong but valid
// digit still compiles. It also means the value exists before any dynamic initializer runs. extern
// keeps the const from defaulting to internal linkage, so the references iid_of returns in other
// translation units resolve to this object. Here Data1 becomes 0x97E9FBD9, Data2 0x646A, Data3
// 0x4B75, and Data4 starts 86 82. iid_of returns it for ICoreWebView2EnvironmentOptionsV1 too.
extern "C" constinit const IID IID_ICoreWebView2EnvironmentOptions =
    guid_from_text("97E9FBD9-646A-4B75-8682-149B71DACE59");
// ComObject::QueryInterface accepts this value or the one in current_iid_of, 4E8A3389 and so on.
// The two are alternatives for one vtable, so neither may be overwritten with the other: that
// would turn away the runtimes that ask for the lost one.
extern "C" constinit const IID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler =
    guid_from_text("8B4F98CE-DB0D-4E71-85FD-C4C4EF1F2630");
extern "C" constinit const IID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler =
    guid_from_text("86EF6808-3C3F-4C6F-975E-8CE0B98F70BA");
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
extern "C" constinit const IID IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler =
    guid_from_text("7082ABED-0591-428F-A722-60C2F814546B");
extern "C" constinit const IID IID_ICoreWebView2PermissionRequestedEventHandler =
    guid_from_text("543B4ADE-9B0B-4748-9AB7-D76481B223AA");
extern "C" constinit const IID IID_ICoreWebView2AcceleratorKeyPressedEventHandler =
    guid_from_text("A7D303F9-503C-4B7E-BC40-5C7CE6CABAAA");

// The newer interfaces' IIDs, from webview2.idl (webview2_newer.hpp).
extern "C" constinit const IID IID_ICoreWebView2DownloadStartingEventHandler =
    guid_from_text("EFEDC989-C396-41CA-83F7-07F845A55724");
// webview2_com.hpp has no iid_of for this interface, so query for it needs an OLVIO_WEBVIEW2_IID
// entry there first; the definition alone is not enough.
extern "C" constinit const IID IID_ICoreWebView2DownloadStartingEventArgs =
    guid_from_text("E99BBE21-43E9-4544-A732-282764EAFA60");
extern "C" constinit const IID IID_ICoreWebView2DownloadOperation =
    guid_from_text("3D6B6CF2-AFE1-44C7-A995-C65117714336");
// current_iid_of falls back to nullptr for this handler, so QueryInterface matches just IUnknown
// and this value. A wrong digit here has no second IID to cover for it and ends in E_NOINTERFACE.
extern "C" constinit const IID IID_ICoreWebView2ContextMenuRequestedEventHandler =
    guid_from_text("04D3FE1D-AB87-42FB-A898-DA241D35B63C");
// The last group, 0242AC130003, recurs in IID_ICoreWebView2_5. The earlier groups differ, and
// IsEqualIID compares all 16 bytes, so the two stay distinct.
extern "C" constinit const IID IID_ICoreWebView2ContextMenuRequestedEventArgs =
    guid_from_text("A1D309EE-C03F-11EB-8529-0242AC130003");
extern "C" constinit const IID IID_ICoreWebView2ContextMenuItemCollection =
    guid_from_text("F562A2F5-C415-45CF-B909-D4B7C1E276D3");
extern "C" constinit const IID IID_ICoreWebView2ContextMenuItem =
    guid_from_text("7AED49E3-A93F-497A-811C-749C6B6B6C65");
extern "C" constinit const IID IID_ICoreWebView2_2 =
    guid_from_text("9E8F0CF8-E670-4B5E-B2BC-73E061E3184C");
extern "C" constinit const IID IID_ICoreWebView2_3 =
    guid_from_text("A0D6DF20-3B92-416D-AA0C-437A9C727857");
// query passes this to the runtime's object and returns an empty ComRef when the call fails. A
// wrong digit would therefore look just like a runtime too old to have the interface.
extern "C" constinit const IID IID_ICoreWebView2_4 =
    guid_from_text("20D02D59-6DF2-42DC-BD06-F98A694B1302");
extern "C" constinit const IID IID_ICoreWebView2_5 =
    guid_from_text("BEDB11B8-D63C-11EB-B8BC-0242AC130003");
extern "C" constinit const IID IID_ICoreWebView2_6 =
    guid_from_text("499AADAC-D92C-4589-8A75-111BFC167795");
extern "C" constinit const IID IID_ICoreWebView2_7 =
    guid_from_text("79C24D83-09A3-45AE-9418-487F32A58740");
extern "C" constinit const IID IID_ICoreWebView2_8 =
    guid_from_text("E9632730-6E1E-43AB-B7B8-7B2C9E62E094");
extern "C" constinit const IID IID_ICoreWebView2_9 =
    guid_from_text("4D7B2EAB-9FDC-468D-B998-A9260B5ED651");
extern "C" constinit const IID IID_ICoreWebView2_10 =
    guid_from_text("B1690564-6F5A-4983-8E48-31D1143FECDB");
extern "C" constinit const IID IID_ICoreWebView2_11 =
    guid_from_text("0BE78E56-C193-4051-B943-23B460C08BDB");
extern "C" constinit const IID IID_ICoreWebView2_12 =
    guid_from_text("35D69927-BCFA-4566-9349-6B3E0D154CAC");
extern "C" constinit const IID IID_ICoreWebView2_13 =
    guid_from_text("F75F09A8-667E-4983-88D6-C8773F315E84");
extern "C" constinit const IID IID_ICoreWebView2_14 =
    guid_from_text("6DAA4F10-4A90-4753-8898-77C5DF534165");
extern "C" constinit const IID IID_ICoreWebView2_15 =
    guid_from_text("517B2D1D-7DAE-4A66-A4F4-10352FFB9518");
extern "C" constinit const IID IID_ICoreWebView2_16 =
    guid_from_text("0EB34DC9-9F91-41E1-8639-95CD5943906B");
extern "C" constinit const IID IID_ICoreWebView2_17 =
    guid_from_text("702E75D4-FD44-434D-9D70-1A68A6B1192A");
extern "C" constinit const IID IID_ICoreWebView2_18 =
    guid_from_text("7A626017-28BE-49B2-B865-3BA2B3522D90");
extern "C" constinit const IID IID_ICoreWebView2_19 =
    guid_from_text("6921F954-79B0-437F-A997-C85811897C68");
// The fourth and fifth groups are read as single bytes in text order, leading zeros included:
// Data4 becomes B9 62 02 42 AC 12 00 02.
extern "C" constinit const IID IID_ICoreWebView2_20 =
    guid_from_text("B4BC1926-7305-11EE-B962-0242AC120002");
extern "C" constinit const IID IID_ICoreWebView2_21 =
    guid_from_text("C4980DEA-587B-43B9-8143-3EF3BF552D95");
extern "C" constinit const IID IID_ICoreWebView2_22 =
    guid_from_text("DB75DFC7-A857-4632-A398-6969DDE26C0A");
extern "C" constinit const IID IID_ICoreWebView2Settings2 =
    guid_from_text("EE9A0F68-F46C-4E32-AC23-EF8CAC224D2A");
// Each settings version has its own IID and is queried for separately, so one can come back empty
// while a lower one is present.
extern "C" constinit const IID IID_ICoreWebView2Settings3 =
    guid_from_text("FDB5AB74-AF33-4854-84F0-0A631DEB5EBA");
extern "C" constinit const IID IID_ICoreWebView2Settings4 =
    guid_from_text("CB56846C-4168-4D53-B04F-03B6D6796FF2");
extern "C" constinit const IID IID_ICoreWebView2Settings5 =
    guid_from_text("183E7052-1D03-43A0-AB99-98E043B66B39");
extern "C" constinit const IID IID_ICoreWebView2Settings6 =
    guid_from_text("11CB3ACD-9BC8-43B8-83BF-F40753714F87");

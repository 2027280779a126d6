// The WebView2 interfaces newer than the SDK in the tree (an early 1.0 release)
// that the host asks for, declared from Microsoft's own webview2.idl of the
// Microsoft.Web.WebView2 1.0.2792.45 NuGet package (BSD-style licence, as the
// header in third_party/webview2). The host QueryInterfaces for each and carries on
// without it where the runtime is older.
//
// Only the vtable's order matters to a caller: every method of each interface is
// listed in the IDL's order, and those the host never calls are slots named after
// them (OLVIO_WEBVIEW2_SLOT), so that the ones it does call sit where the runtime
// has them. A wrong IID only means "not offered"; a wrong slot count would call the
// wrong method, hence the copy from the IDL rather than from memory.
#pragma once

#include <windows.h>

#include <WebView2.h>

#ifndef OLVIO_WEBVIEW2_SLOT
// A slot keeps an entry's place in the vtable but not its signature: it is declared without
// parameters. Calling through one would hand the runtime garbage arguments and, on 32-bit x86
// where a stdcall callee pops its own arguments, unbalance the stack. To start calling such a
// method, first replace its slot, in the same position, with the full signature from the IDL.
#define OLVIO_WEBVIEW2_SLOT(name) virtual HRESULT STDMETHODCALLTYPE name() = 0
#endif

// Also in the SDK's header from 1.0.2365 on.
enum COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS : unsigned int {
  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_NONE = 0x0,
  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT = 0x1,
  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER = 0x2,
  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER = 0x4,
  // All 32 bits, not just the 0x7 that the three named kinds add up to, so it also takes in bits
  // that have no name here.
  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL = 0xFFFFFFFF,
};

// Declared ahead because some signatures below name interfaces that are defined further down; a
// pointer to an incomplete type is enough for them.
struct ICoreWebView2DownloadStartingEventArgs;
struct ICoreWebView2DownloadOperation;
struct ICoreWebView2ContextMenuRequestedEventArgs;
struct ICoreWebView2ContextMenuItemCollection;
struct ICoreWebView2ContextMenuItem;
struct ICoreWebView2DownloadStartingEventHandler;
struct ICoreWebView2ContextMenuRequestedEventHandler;

// MIDL_INTERFACE ties the IID to the struct, where __uuidof finds it. This interface is
// implemented on our side and called by the runtime, so the object's QueryInterface has to answer
// for this IID as well as IUnknown's. Invoke is entry 3, right after IUnknown's three. Its two
// pointers are borrowed for the length of the call; keeping one longer takes an AddRef.
MIDL_INTERFACE("EFEDC989-C396-41CA-83F7-07F845A55724")
ICoreWebView2DownloadStartingEventHandler : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2DownloadStartingEventArgs* args) = 0;
};

// Counting from 0 with IUnknown's three, get_DownloadOperation is entry 3 and put_Cancel 5; the
// two ResultFilePath slots fill 6 and 7 so that get_Handled lands on 8. Cancel and Handled are
// independent: the first stops the download, the second only keeps the default download dialog
// away. The operation comes back with a reference that the caller releases.
MIDL_INTERFACE("E99BBE21-43E9-4544-A732-282764EAFA60")
ICoreWebView2DownloadStartingEventArgs : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  OLVIO_WEBVIEW2_SLOT(get_ResultFilePath);
  OLVIO_WEBVIEW2_SLOT(put_ResultFilePath);
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  OLVIO_WEBVIEW2_SLOT(GetDeferral);
};

// Six event slots fill entries 3 to 8, which puts get_Uri at 9; dropping one add/remove pair would
// turn a call to it into a call to entry 7. The string it gives is allocated for the caller, who
// frees it with CoTaskMemFree.
MIDL_INTERFACE("3D6B6CF2-AFE1-44C7-A995-C65117714336")
ICoreWebView2DownloadOperation : public IUnknown {
 public:
  OLVIO_WEBVIEW2_SLOT(add_BytesReceivedChanged);
  OLVIO_WEBVIEW2_SLOT(remove_BytesReceivedChanged);
  OLVIO_WEBVIEW2_SLOT(add_EstimatedEndTimeChanged);
  OLVIO_WEBVIEW2_SLOT(remove_EstimatedEndTimeChanged);
  OLVIO_WEBVIEW2_SLOT(add_StateChanged);
  OLVIO_WEBVIEW2_SLOT(remove_StateChanged);
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  OLVIO_WEBVIEW2_SLOT(get_ContentDisposition);
  OLVIO_WEBVIEW2_SLOT(get_MimeType);
  OLVIO_WEBVIEW2_SLOT(get_TotalBytesToReceive);
  OLVIO_WEBVIEW2_SLOT(get_BytesReceived);
  OLVIO_WEBVIEW2_SLOT(get_EstimatedEndTime);
  OLVIO_WEBVIEW2_SLOT(get_ResultFilePath);
  OLVIO_WEBVIEW2_SLOT(get_State);
  OLVIO_WEBVIEW2_SLOT(get_InterruptReason);
  OLVIO_WEBVIEW2_SLOT(Cancel);
  OLVIO_WEBVIEW2_SLOT(Pause);
  OLVIO_WEBVIEW2_SLOT(Resume);
  OLVIO_WEBVIEW2_SLOT(get_CanResume);
};

// Shaped like the download handler but with an IID of its own. A single object serving both events
// would need a QueryInterface that tells the two apart and two Invoke overloads, distinguished by
// the type of args.
MIDL_INTERFACE("04D3FE1D-AB87-42FB-A898-DA241D35B63C")
ICoreWebView2ContextMenuRequestedEventHandler : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ContextMenuRequestedEventArgs* args) = 0;
};

// Here the put_ slots come before their get_ counterparts, the reverse of the download arguments
// above. Sorting them the usual way would go unnoticed while they are slots, since get_MenuItems
// is entry 3 either way, and would swap reads and writes once one of them got its signature.
MIDL_INTERFACE("A1D309EE-C03F-11EB-8529-0242AC130003")
ICoreWebView2ContextMenuRequestedEventArgs : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** items) = 0;
  OLVIO_WEBVIEW2_SLOT(get_ContextMenuTarget);
  OLVIO_WEBVIEW2_SLOT(get_Location);
  OLVIO_WEBVIEW2_SLOT(put_SelectedCommandId);
  OLVIO_WEBVIEW2_SLOT(get_SelectedCommandId);
  OLVIO_WEBVIEW2_SLOT(put_Handled);
  OLVIO_WEBVIEW2_SLOT(get_Handled);
  OLVIO_WEBVIEW2_SLOT(GetDeferral);
};

// Valid indexes run from 0 to count - 1, and a removal moves the later entries down by one. A loop
// that removes as it goes should therefore walk from the end: going upwards, removing index 2 puts
// the old entry 3 at 2, and the step to 3 skips it. GetValueAtIndex hands out a reference to be
// released.
MIDL_INTERFACE("F562A2F5-C415-45CF-B909-D4B7C1E276D3")
ICoreWebView2ContextMenuItemCollection : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, ICoreWebView2ContextMenuItem** item) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) = 0;
  OLVIO_WEBVIEW2_SLOT(InsertValueAtIndex);
};

// get_Name, at entry 3, gives the identifier that is_editing_menu_item compares, while the label
// is the text shown to the user and varies with its language. The name is a CoTaskMemAlloc string
// that the caller frees.
MIDL_INTERFACE("7AED49E3-A93F-497A-811C-749C6B6B6C65")
ICoreWebView2ContextMenuItem : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) = 0;
  OLVIO_WEBVIEW2_SLOT(get_Label);
  OLVIO_WEBVIEW2_SLOT(get_CommandId);
  OLVIO_WEBVIEW2_SLOT(get_ShortcutKeyDescription);
  OLVIO_WEBVIEW2_SLOT(get_Icon);
  OLVIO_WEBVIEW2_SLOT(get_Kind);
  OLVIO_WEBVIEW2_SLOT(put_IsEnabled);
  OLVIO_WEBVIEW2_SLOT(get_IsEnabled);
  OLVIO_WEBVIEW2_SLOT(put_IsChecked);
  OLVIO_WEBVIEW2_SLOT(get_IsChecked);
  OLVIO_WEBVIEW2_SLOT(get_Children);
  OLVIO_WEBVIEW2_SLOT(add_CustomItemSelected);
  OLVIO_WEBVIEW2_SLOT(remove_CustomItemSelected);
};

// From here to ICoreWebView2_22 each interface derives from the one before, so its entries follow
// all the inherited ones and a slot lost here would shift every later interface. Names must also
// stay unique along the chain: a slot repeating an inherited parameterless name would override
// that method instead of adding an entry. This link adds 7 entries after ICoreWebView2's own.
MIDL_INTERFACE("9E8F0CF8-E670-4B5E-B2BC-73E061E3184C")
ICoreWebView2_2 : public ICoreWebView2 {
 public:
  OLVIO_WEBVIEW2_SLOT(add_WebResourceResponseReceived);
  OLVIO_WEBVIEW2_SLOT(remove_WebResourceResponseReceived);
  OLVIO_WEBVIEW2_SLOT(NavigateWithWebResourceRequest);
  OLVIO_WEBVIEW2_SLOT(add_DOMContentLoaded);
  OLVIO_WEBVIEW2_SLOT(remove_DOMContentLoaded);
  OLVIO_WEBVIEW2_SLOT(get_CookieManager);
  OLVIO_WEBVIEW2_SLOT(get_Environment);
};

// Five more entries, 12 since ICoreWebView2. The Resume slot does not clash with the one in
// ICoreWebView2DownloadOperation, which is outside this chain.
MIDL_INTERFACE("A0D6DF20-3B92-416D-AA0C-437A9C727857")
ICoreWebView2_3 : public ICoreWebView2_2 {
 public:
  OLVIO_WEBVIEW2_SLOT(TrySuspend);
  OLVIO_WEBVIEW2_SLOT(Resume);
  OLVIO_WEBVIEW2_SLOT(get_IsSuspended);
  OLVIO_WEBVIEW2_SLOT(SetVirtualHostNameToFolderMapping);
  OLVIO_WEBVIEW2_SLOT(ClearVirtualHostNameToFolderMapping);
};

// With the two FrameCreated slots, 14 entries stand between the end of ICoreWebView2 and
// add_DownloadStarting. The token that add_DownloadStarting writes is what remove_DownloadStarting
// takes, by value, so it has to be kept for as long as the handler may need removing.
MIDL_INTERFACE("20D02D59-6DF2-42DC-BD06-F98A694B1302")
ICoreWebView2_4 : public ICoreWebView2_3 {
 public:
  OLVIO_WEBVIEW2_SLOT(add_FrameCreated);
  OLVIO_WEBVIEW2_SLOT(remove_FrameCreated);
  virtual HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken token) = 0;
};

// This link and those up to ICoreWebView2_10 hold slots only. They are here for their length:
// ICoreWebView2_11 inherits them, and its callable methods are found by counting through them.
MIDL_INTERFACE("BEDB11B8-D63C-11EB-B8BC-0242AC130003")
ICoreWebView2_5 : public ICoreWebView2_4 {
 public:
  OLVIO_WEBVIEW2_SLOT(add_ClientCertificateRequested);
  OLVIO_WEBVIEW2_SLOT(remove_ClientCertificateRequested);
};

MIDL_INTERFACE("499AADAC-D92C-4589-8A75-111BFC167795")
ICoreWebView2_6 : public ICoreWebView2_5 {
 public:
  OLVIO_WEBVIEW2_SLOT(OpenTaskManagerWindow);
};

MIDL_INTERFACE("79C24D83-09A3-45AE-9418-487F32A58740")
ICoreWebView2_7 : public ICoreWebView2_6 {
 public:
  OLVIO_WEBVIEW2_SLOT(PrintToPdf);
};

MIDL_INTERFACE("E9632730-6E1E-43AB-B7B8-7B2C9E62E094")
ICoreWebView2_8 : public ICoreWebView2_7 {
 public:
  OLVIO_WEBVIEW2_SLOT(add_IsMutedChanged);
  OLVIO_WEBVIEW2_SLOT(remove_IsMutedChanged);
  OLVIO_WEBVIEW2_SLOT(get_IsMuted);
  OLVIO_WEBVIEW2_SLOT(put_IsMuted);
  OLVIO_WEBVIEW2_SLOT(add_IsDocumentPlayingAudioChanged);
  OLVIO_WEBVIEW2_SLOT(remove_IsDocumentPlayingAudioChanged);
  OLVIO_WEBVIEW2_SLOT(get_IsDocumentPlayingAudio);
};

// Nine entries, the longest link in the chain, which bring the count since ICoreWebView2 to 36.
MIDL_INTERFACE("4D7B2EAB-9FDC-468D-B998-A9260B5ED651")
ICoreWebView2_9 : public ICoreWebView2_8 {
 public:
  OLVIO_WEBVIEW2_SLOT(add_IsDefaultDownloadDialogOpenChanged);
  OLVIO_WEBVIEW2_SLOT(remove_IsDefaultDownloadDialogOpenChanged);
  OLVIO_WEBVIEW2_SLOT(get_IsDefaultDownloadDialogOpen);
  OLVIO_WEBVIEW2_SLOT(OpenDefaultDownloadDialog);
  OLVIO_WEBVIEW2_SLOT(CloseDefaultDownloadDialog);
  OLVIO_WEBVIEW2_SLOT(get_DefaultDownloadDialogCornerAlignment);
  OLVIO_WEBVIEW2_SLOT(put_DefaultDownloadDialogCornerAlignment);
  OLVIO_WEBVIEW2_SLOT(get_DefaultDownloadDialogMargin);
  OLVIO_WEBVIEW2_SLOT(put_DefaultDownloadDialogMargin);
};

MIDL_INTERFACE("B1690564-6F5A-4983-8E48-31D1143FECDB")
ICoreWebView2_10 : public ICoreWebView2_9 {
 public:
  OLVIO_WEBVIEW2_SLOT(add_BasicAuthenticationRequested);
  OLVIO_WEBVIEW2_SLOT(remove_BasicAuthenticationRequested);
};

// The links from _2 to _10 add 38 entries and the DevTools slot one more, so
// add_ContextMenuRequested has 39 ahead of it after ICoreWebView2's own. The token pairs the add
// and remove calls as for DownloadStarting.
MIDL_INTERFACE("0BE78E56-C193-4051-B943-23B460C08BDB")
ICoreWebView2_11 : public ICoreWebView2_10 {
 public:
  OLVIO_WEBVIEW2_SLOT(CallDevToolsProtocolMethodForSession);
  virtual HRESULT STDMETHODCALLTYPE add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContextMenuRequested(EventRegistrationToken token) = 0;
};

// Slots only again, from here to ICoreWebView2_21: 21 entries whose sole use is to put
// ICoreWebView2_22's methods in place.
MIDL_INTERFACE("35D69927-BCFA-4566-9349-6B3E0D154CAC")
ICoreWebView2_12 : public ICoreWebView2_11 {
 public:
  OLVIO_WEBVIEW2_SLOT(add_StatusBarTextChanged);
  OLVIO_WEBVIEW2_SLOT(remove_StatusBarTextChanged);
  OLVIO_WEBVIEW2_SLOT(get_StatusBarText);
};

MIDL_INTERFACE("F75F09A8-667E-4983-88D6-C8773F315E84")
ICoreWebView2_13 : public ICoreWebView2_12 {
 public:
  OLVIO_WEBVIEW2_SLOT(get_Profile);
};

MIDL_INTERFACE("6DAA4F10-4A90-4753-8898-77C5DF534165")
ICoreWebView2_14 : public ICoreWebView2_13 {
 public:
  OLVIO_WEBVIEW2_SLOT(add_ServerCertificateErrorDetected);
  OLVIO_WEBVIEW2_SLOT(remove_ServerCertificateErrorDetected);
  OLVIO_WEBVIEW2_SLOT(ClearServerCertificateErrorActions);
};

MIDL_INTERFACE("517B2D1D-7DAE-4A66-A4F4-10352FFB9518")
ICoreWebView2_15 : public ICoreWebView2_14 {
 public:
  OLVIO_WEBVIEW2_SLOT(add_FaviconChanged);
  OLVIO_WEBVIEW2_SLOT(remove_FaviconChanged);
  OLVIO_WEBVIEW2_SLOT(get_FaviconUri);
  OLVIO_WEBVIEW2_SLOT(GetFavicon);
};

MIDL_INTERFACE("0EB34DC9-9F91-41E1-8639-95CD5943906B")
ICoreWebView2_16 : public ICoreWebView2_15 {
 public:
  OLVIO_WEBVIEW2_SLOT(Print);
  OLVIO_WEBVIEW2_SLOT(ShowPrintUI);
  OLVIO_WEBVIEW2_SLOT(PrintToPdfStream);
};

MIDL_INTERFACE("702E75D4-FD44-434D-9D70-1A68A6B1192A")
ICoreWebView2_17 : public ICoreWebView2_16 {
 public:
  OLVIO_WEBVIEW2_SLOT(PostSharedBufferToScript);
};

MIDL_INTERFACE("7A626017-28BE-49B2-B865-3BA2B3522D90")
ICoreWebView2_18 : public ICoreWebView2_17 {
 public:
  OLVIO_WEBVIEW2_SLOT(add_LaunchingExternalUriScheme);
  OLVIO_WEBVIEW2_SLOT(remove_LaunchingExternalUriScheme);
};

MIDL_INTERFACE("6921F954-79B0-437F-A997-C85811897C68")
ICoreWebView2_19 : public ICoreWebView2_18 {
 public:
  OLVIO_WEBVIEW2_SLOT(get_MemoryUsageTargetLevel);
  OLVIO_WEBVIEW2_SLOT(put_MemoryUsageTargetLevel);
};

MIDL_INTERFACE("B4BC1926-7305-11EE-B962-0242AC120002")
ICoreWebView2_20 : public ICoreWebView2_19 {
 public:
  OLVIO_WEBVIEW2_SLOT(get_FrameId);
};

MIDL_INTERFACE("C4980DEA-587B-43B9-8143-3EF3BF552D95")
ICoreWebView2_21 : public ICoreWebView2_20 {
 public:
  OLVIO_WEBVIEW2_SLOT(ExecuteScriptWithResult);
};

// After ICoreWebView2's own entries, 62 come before the first method here: 41 up to _11 and 21
// from _12 to _21. A filter is identified by its address, context and kinds together, so removing
// one takes the same three values it was added with.
MIDL_INTERFACE("DB75DFC7-A857-4632-A398-6969DDE26C0A")
ICoreWebView2_22 : public ICoreWebView2_21 {
 public:
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilterWithRequestSourceKinds(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) = 0;
};

// The settings form a second chain, separate from the ICoreWebView2 one and based on the SDK's
// ICoreWebView2Settings. These two slots keep the next link's accelerator property from landing on
// the user agent's entries.
MIDL_INTERFACE("EE9A0F68-F46C-4E32-AC23-EF8CAC224D2A")
ICoreWebView2Settings2 : public ICoreWebView2Settings {
 public:
  OLVIO_WEBVIEW2_SLOT(get_UserAgent);
  OLVIO_WEBVIEW2_SLOT(put_UserAgent);
};

// A runtime without this interface leaves the browser keys to be told apart by is_browser_key.
MIDL_INTERFACE("FDB5AB74-AF33-4854-84F0-0A631DEB5EBA")
ICoreWebView2Settings3 : public ICoreWebView2Settings2 {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) = 0;
};

// Two separate switches: turning off password saving leaves general form filling as it was, and
// the reverse.
MIDL_INTERFACE("CB56846C-4168-4D53-B04F-03B6D6796FF2")
ICoreWebView2Settings4 : public ICoreWebView2Settings3 {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_IsPasswordAutosaveEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsGeneralAutofillEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL value) = 0;
};

// Each settings link can be missing on its own in an older runtime, so a successful query for
// Settings4 says nothing about this one; a successful query for this one does give the earlier
// properties by inheritance.
MIDL_INTERFACE("183E7052-1D03-43A0-AB99-98E043B66B39")
ICoreWebView2Settings5 : public ICoreWebView2Settings4 {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_IsPinchZoomEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL value) = 0;
};

MIDL_INTERFACE("11CB3ACD-9BC8-43B8-83BF-F40753714F87")
ICoreWebView2Settings6 : public ICoreWebView2Settings5 {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_IsSwipeNavigationEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL value) = 0;
};

// ICoreWebView2EnvironmentOptions as the 1.0 and later SDKs declare it: the
// header's six methods, then the single-sign-on property. A current runtime asks
// for it by its 1.0 IID and may call every slot, so our options object has them all.
// (ICoreWebView2EnvironmentOptions2 and later are separate interfaces.)
struct ICoreWebView2EnvironmentOptionsV1 : public ICoreWebView2EnvironmentOptions {
  // Entry 9, after IUnknown's three and the six inherited methods. The struct carries no IID of
  // its own, so __uuidof does not work on it and QueryInterface has to compare with an IID named
  // explicitly.
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

// Declarations only: each constant needs one definition in some source file, with the same value
// as the MIDL_INTERFACE string above. Nothing at compile time compares the two, and a mismatch
// shows up only as an interface that is not offered.
extern "C" const IID IID_ICoreWebView2DownloadStartingEventHandler;
extern "C" const IID IID_ICoreWebView2DownloadStartingEventArgs;
extern "C" const IID IID_ICoreWebView2DownloadOperation;
extern "C" const IID IID_ICoreWebView2ContextMenuRequestedEventHandler;
extern "C" const IID IID_ICoreWebView2ContextMenuRequestedEventArgs;
extern "C" const IID IID_ICoreWebView2ContextMenuItemCollection;
extern "C" const IID IID_ICoreWebView2ContextMenuItem;
extern "C" const IID IID_ICoreWebView2_2;
extern "C" const IID IID_ICoreWebView2_3;
extern "C" const IID IID_ICoreWebView2_4;
extern "C" const IID IID_ICoreWebView2_5;
extern "C" const IID IID_ICoreWebView2_6;
extern "C" const IID IID_ICoreWebView2_7;
extern "C" const IID IID_ICoreWebView2_8;
extern "C" const IID IID_ICoreWebView2_9;
extern "C" const IID IID_ICoreWebView2_10;
extern "C" const IID IID_ICoreWebView2_11;
extern "C" const IID IID_ICoreWebView2_12;
extern "C" const IID IID_ICoreWebView2_13;
extern "C" const IID IID_ICoreWebView2_14;
extern "C" const IID IID_ICoreWebView2_15;
extern "C" const IID IID_ICoreWebView2_16;
extern "C" const IID IID_ICoreWebView2_17;
extern "C" const IID IID_ICoreWebView2_18;
extern "C" const IID IID_ICoreWebView2_19;
extern "C" const IID IID_ICoreWebView2_20;
extern "C" const IID IID_ICoreWebView2_21;
extern "C" const IID IID_ICoreWebView2_22;
extern "C" const IID IID_ICoreWebView2Settings2;
extern "C" const IID IID_ICoreWebView2Settings3;
extern "C" const IID IID_ICoreWebView2Settings4;
extern "C" const IID IID_ICoreWebView2Settings5;
extern "C" const IID IID_ICoreWebView2Settings6;

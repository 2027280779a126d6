// The interface identifiers the stand-in answers to, as WebView2.h writes them in
// its MIDL_INTERFACE attributes (mingw-w64 has no WebView2Guid library).
#include "standin.hpp"

namespace {

// Expects one ASCII hex digit and checks nothing. A hyphen sorts below '0', so its subtraction
// would go negative and wrap to a huge unsigned value, which is why the callers' offsets must step
// over the hyphens.
constexpr unsigned hex_digit(char c) {
  // ASCII puts the digits below the letters, so one comparison separates them. Setting bit 0x20
  // turns an upper-case letter into its lower-case form and leaves a lower-case one alone: 'B'
  // (0x42) becomes 'b' (0x62), and 0x62 - 0x61 + 10 gives 11.
  return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Reads a run of digits with the most significant first, starting at offset at. The caller must
// keep the run inside the text. Sixteen digits would fill the 64-bit result, and guid asks for
// eight at most.
constexpr unsigned long long hex_at(const char* text, int at, int digits) {
  unsigned long long value = 0;
  // Each step moves the value up by one hex digit before adding the next: "2A" goes 0, 2, then 2 *
  // 16 + 10 = 42.
  for (int i = 0; i < digits; ++i) value = value * 16 + hex_digit(text[at + i]);
  return value;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
constexpr GUID guid(const char* text) {
  // Offsets 0, 9 and 14 start the first three groups, just past the hyphens at 8 and 13. The casts
  // are needed because braces refuse to narrow an unsigned long long implicitly. They lose
  // nothing, since eight digits fill 32 bits and four fill 16. The empty braces zero Data4 until
  // the loop fills it.
  GUID g{static_cast<unsigned long>(hex_at(text, 0, 8)), static_cast<unsigned short>(hex_at(text, 9, 4)),
         static_cast<unsigned short>(hex_at(text, 14, 4)), {}};
  // Where each two-digit byte of Data4 starts: two in the fourth group, then six in the last, with
  // the hyphen at 23 skipped. A text ending in B9AD-243F537EB46B gives B9, AD, 24, 3F, 53, 7E, B4,
  // 6B, in reading order.
  constexpr int BYTES[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(hex_at(text, BYTES[i], 2));
  return g;
}

}  // namespace

// The extern matters: a const at namespace scope otherwise has internal linkage, and other source
// files could not link to it. As guid is constexpr and the text a literal, the value is set before
// any dynamic initialisation runs.
#define STANDIN_IID(name, text) extern "C" const IID IID_##name = guid(text)

STANDIN_IID(ICoreWebView2, "189B8AAF-0426-4748-B9AD-243F537EB46B");
STANDIN_IID(ICoreWebView2Controller, "7CCC5C7F-8351-4572-9077-9C1C80913835");
STANDIN_IID(ICoreWebView2ContentLoadingEventArgs, "2A800835-2179-45D6-A745-6657E9A546B9");
STANDIN_IID(ICoreWebView2Deferral, "A7ED8BF0-3EC9-4E39-8427-3D6F157BD285");
STANDIN_IID(ICoreWebView2Environment, "DA66D884-6DA8-410E-9630-8C48F8B3A40E");
STANDIN_IID(ICoreWebView2HttpHeadersCollectionIterator, "4212F3A7-0FBC-4C9C-8118-17ED6370C1B3");
STANDIN_IID(ICoreWebView2HttpRequestHeaders, "2C1F04DF-C90E-49E4-BD25-4A659300337B");
STANDIN_IID(ICoreWebView2HttpResponseHeaders, "B5F6D4D5-1BFF-4869-85B8-158153017B04");
STANDIN_IID(ICoreWebView2NavigationCompletedEventArgs, "361F5621-EA7F-4C55-95EC-3C5E6992EA4A");
STANDIN_IID(ICoreWebView2NavigationStartingEventArgs, "EE1938CE-D385-4CB0-854B-F498F78C3D88");
STANDIN_IID(ICoreWebView2NewWindowRequestedEventArgs, "9EDC7F5F-C6EA-4F3C-827B-A8880794C0A9");
STANDIN_IID(ICoreWebView2ProcessFailedEventArgs, "EA45D1F4-75C0-471F-A6E9-803FBFF8FEF2");
STANDIN_IID(ICoreWebView2Settings, "203FBA37-6850-4DCC-A25A-58A351AC625D");
STANDIN_IID(ICoreWebView2SourceChangedEventArgs, "BD9A4BFB-BE19-40BD-968B-EBCF0D727EF3");
STANDIN_IID(ICoreWebView2WebMessageReceivedEventArgs, "B263B5AE-9C54-4B75-B632-40AE1A0B6912");
STANDIN_IID(ICoreWebView2WebResourceRequest, "11B02254-B827-49F6-8974-30F6E6C55AF6");
STANDIN_IID(ICoreWebView2WebResourceRequestedEventArgs, "2D7B3282-83B1-41CA-8BBF-FF18F6BFE320");
STANDIN_IID(ICoreWebView2WebResourceResponse, "5953D1FC-B08F-46DD-AFD3-66B172419CD0");
// The newer interfaces (webview2_newer.hpp), from webview2.idl.
STANDIN_IID(ICoreWebView2DownloadStartingEventHandler, "EFEDC989-C396-41CA-83F7-07F845A55724");
STANDIN_IID(ICoreWebView2DownloadStartingEventArgs, "E99BBE21-43E9-4544-A732-282764EAFA60");
STANDIN_IID(ICoreWebView2DownloadOperation, "3D6B6CF2-AFE1-44C7-A995-C65117714336");
STANDIN_IID(ICoreWebView2ContextMenuRequestedEventHandler, "04D3FE1D-AB87-42FB-A898-DA241D35B63C");
STANDIN_IID(ICoreWebView2ContextMenuRequestedEventArgs, "A1D309EE-C03F-11EB-8529-0242AC130003");
STANDIN_IID(ICoreWebView2ContextMenuItemCollection, "F562A2F5-C415-45CF-B909-D4B7C1E276D3");
STANDIN_IID(ICoreWebView2ContextMenuItem, "7AED49E3-A93F-497A-811C-749C6B6B6C65");
STANDIN_IID(ICoreWebView2_2, "9E8F0CF8-E670-4B5E-B2BC-73E061E3184C");
STANDIN_IID(ICoreWebView2_3, "A0D6DF20-3B92-416D-AA0C-437A9C727857");
STANDIN_IID(ICoreWebView2_4, "20D02D59-6DF2-42DC-BD06-F98A694B1302");
STANDIN_IID(ICoreWebView2_5, "BEDB11B8-D63C-11EB-B8BC-0242AC130003");
STANDIN_IID(ICoreWebView2_6, "499AADAC-D92C-4589-8A75-111BFC167795");
STANDIN_IID(ICoreWebView2_7, "79C24D83-09A3-45AE-9418-487F32A58740");
STANDIN_IID(ICoreWebView2_8, "E9632730-6E1E-43AB-B7B8-7B2C9E62E094");
STANDIN_IID(ICoreWebView2_9, "4D7B2EAB-9FDC-468D-B998-A9260B5ED651");
STANDIN_IID(ICoreWebView2_10, "B1690564-6F5A-4983-8E48-31D1143FECDB");
STANDIN_IID(ICoreWebView2_11, "0BE78E56-C193-4051-B943-23B460C08BDB");
STANDIN_IID(ICoreWebView2_12, "35D69927-BCFA-4566-9349-6B3E0D154CAC");
STANDIN_IID(ICoreWebView2_13, "F75F09A8-667E-4983-88D6-C8773F315E84");
STANDIN_IID(ICoreWebView2_14, "6DAA4F10-4A90-4753-8898-77C5DF534165");
STANDIN_IID(ICoreWebView2_15, "517B2D1D-7DAE-4A66-A4F4-10352FFB9518");
STANDIN_IID(ICoreWebView2_16, "0EB34DC9-9F91-41E1-8639-95CD5943906B");
STANDIN_IID(ICoreWebView2_17, "702E75D4-FD44-434D-9D70-1A68A6B1192A");
STANDIN_IID(ICoreWebView2_18, "7A626017-28BE-49B2-B865-3BA2B3522D90");
STANDIN_IID(ICoreWebView2_19, "6921F954-79B0-437F-A997-C85811897C68");
STANDIN_IID(ICoreWebView2_20, "B4BC1926-7305-11EE-B962-0242AC120002");
STANDIN_IID(ICoreWebView2_21, "C4980DEA-587B-43B9-8143-3EF3BF552D95");
STANDIN_IID(ICoreWebView2_22, "DB75DFC7-A857-4632-A398-6969DDE26C0A");
STANDIN_IID(ICoreWebView2Settings2, "EE9A0F68-F46C-4E32-AC23-EF8CAC224D2A");
STANDIN_IID(ICoreWebView2Settings3, "FDB5AB74-AF33-4854-84F0-0A631DEB5EBA");
STANDIN_IID(ICoreWebView2Settings4, "CB56846C-4168-4D53-B04F-03B6D6796FF2");
STANDIN_IID(ICoreWebView2Settings5, "183E7052-1D03-43A0-AB99-98E043B66B39");
STANDIN_IID(ICoreWebView2Settings6, "11CB3ACD-9BC8-43B8-83BF-F40753714F87");
STANDIN_IID(ICoreWebView2AcceleratorKeyPressedEventArgs, "9224476E-D8C3-4EB7-BB65-2FD7792B27CE");
STANDIN_IID(ICoreWebView2PermissionRequestedEventArgs, "774B5EA1-3FAD-435C-B1FC-A77D1ACD5EAF");

// What a current (1.0 and later) runtime asks the host's own objects for: the same
// interfaces under the IIDs 1.0 gave them (Microsoft's WebView2.h of the current
// SDK), written out here apart from the host's table so that a slip in either shows.
namespace {

// The view refers to a string literal, so it stays valid for the life of the program. The GUID is
// held by value, which lets current_host_iid hand out its address.
struct CurrentIid {
  std::string_view name;
  GUID iid;
};

// Being constexpr, the table is built at compile time, and a text too short for guid's offsets
// fails to compile. A misspelt name does not: the lookup misses, and ask_host then accepts the
// host's object without querying it.
constexpr CurrentIid CURRENT_HOST_IIDS[] = {
    {"ICoreWebView2EnvironmentOptions", guid("2FDE08A8-1E9A-4766-8C05-95A9CEB9D1C5")},
    {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler", guid("4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D")},
    {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler", guid("6C4819F3-C9B7-4260-8127-C9F5BDE7F68C")},
    {"ICoreWebView2WebMessageReceivedEventHandler", guid("57213F19-00E6-49FA-8E07-898EA01ECBD2")},
    {"ICoreWebView2NavigationStartingEventHandler", guid("9ADBE429-F36D-432B-9DDC-F8881FBD76E3")},
    {"ICoreWebView2NavigationCompletedEventHandler", guid("D33A35BF-1C49-4F98-93AB-006E0533FE1C")},
    {"ICoreWebView2NewWindowRequestedEventHandler", guid("D4C185FE-C81C-4989-97AF-2D3FA7AB5651")},
    {"ICoreWebView2WebResourceRequestedEventHandler", guid("AB00B74C-15F1-4646-80E8-E76341D25D71")},
    {"ICoreWebView2ProcessFailedEventHandler", guid("79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1")},
    {"ICoreWebView2ExecuteScriptCompletedHandler", guid("49511172-CC67-4BCA-9923-137112F4C4CC")},
    {"ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler", guid("B99369F3-9B11-47B5-BC6F-8E7895FCEA17")},
    {"ICoreWebView2PermissionRequestedEventHandler", guid("15E1C6A3-C72A-4DF3-91D7-D097FBEC6BFD")},
    {"ICoreWebView2AcceleratorKeyPressedEventHandler", guid("B29C7E28-FA79-41A8-8E44-65811C76DCB2")},
};

}  // namespace

namespace standin {

// Matches the whole name, case included. The pointer leads into the static table, so the caller
// neither frees it nor needs to copy the IID.
const IID* current_host_iid(std::string_view interface_name) {
  // Iterating by reference is essential, since the address of a member of a per-iteration copy
  // would dangle once returned.
  for (const CurrentIid& entry : CURRENT_HOST_IIDS)
    if (entry.name == interface_name) return &entry.iid;
  // Null is an ordinary answer here. ask_host reacts by adding a reference and returning the same
  // object, so its caller has one reference to release either way.
  return nullptr;
}

}  // namespace standin

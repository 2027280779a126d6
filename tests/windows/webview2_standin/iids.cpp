// The interface identifiers the stand-in answers to, as WebView2.h writes them in
// its MIDL_INTERFACE attributes (mingw-w64 has no WebView2Guid library).
#include "standin.hpp"

namespace {

// Digits sort before letters in ASCII, and | 0x20 folds upper case into lower: 'B' (0x42) becomes
// 'b' (0x62), giving 1 + 10 = 11. Other characters are not rejected.
constexpr unsigned hex_digit(char c) {
  return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Reads digits characters from offset at, most significant first: "0426" gives 0x0426, or 1062.
constexpr unsigned long long hex_at(const char* text, int at, int digits) {
  unsigned long long value = 0;
  for (int i = 0; i < digits; ++i) value = value * 16 + hex_digit(text[at + i]);
  return value;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
constexpr GUID guid(const char* text) {
  // The offsets 0, 9 and 14 step over the dashes at 8 and 13.
  GUID g{static_cast<unsigned long>(hex_at(text, 0, 8)), static_cast<unsigned short>(hex_at(text, 9, 4)),
         static_cast<unsigned short>(hex_at(text, 14, 4)), {}};
  // Where each two-digit byte starts; 21 is followed by 24 because of the dash at 23. These eight
  // are stored in the order of the text.
  constexpr int BYTES[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(hex_at(text, BYTES[i], 2));
  return g;
}

}  // namespace

// A namespace-scope const would otherwise be local to this file; extern "C" gives it external
// linkage under its plain name. The text must have the full 36-character form, since guid() does
// not check it.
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

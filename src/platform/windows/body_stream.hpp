// The body of an answer under the app origin as the IStream WebView2 reads it: the
// bytes are moved in, not copied (a body can be 64 MiB), and the stream is agile,
// as the runtime asks of a response's stream, since it reads it on a thread of its own.
//   ComRef<IStream> body = make_body_stream(std::move(response.body));
#pragma once

#include <objidl.h>

#include <string>

#include "platform/windows/webview2_com.hpp"

namespace olvio::platform {

// Empty only when out of memory.
ComRef<IStream> make_body_stream(std::string bytes);

}  // namespace olvio::platform

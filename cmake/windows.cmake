# The Windows build's libraries (preset windows: cmake/toolchain-mingw64.cmake): the
# static prefix scripts/setup-windows-deps builds. Included by the top-level
# CMakeLists.txt in place of the Linux build's find_package calls; the tests under
# Wine are in tests/windows/CMakeLists.txt.
# A native build on Windows brings its own prefix (MSYS2's, say), which has no manifest.
if(CMAKE_CROSSCOMPILING AND NOT EXISTS "${OLVIO_WINDOWS_DEPS}/manifest.txt")
  message(FATAL_ERROR "No finished Windows libraries in ${OLVIO_WINDOWS_DEPS}: run scripts/setup-windows-deps")
endif()
# Static archives only, also for the Windows libraries mingw-w64 ships as DLL imports.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

find_package(CURL CONFIG REQUIRED)  # brings OpenSSL and zlib
# A static link sees no Requires.private: the common library is named, and last,
# since the decoder and the encoder both call it.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlicommon)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc libbrotlicommon)

# The WebView2 SDK's files: include/WebView2.h and include/EventToken.h at compile
# time, x64/WebView2Loader.dll beside the executable. The tree carries them in
# third_party/webview2 (its README says which release); a Windows developer may
# point this at a NuGet package's build/native folder instead.
set(OLVIO_WEBVIEW2_SDK "${CMAKE_SOURCE_DIR}/third_party/webview2" CACHE PATH "WebView2 SDK folder (include/, x64/WebView2Loader.dll)")
foreach(file include/WebView2.h include/EventToken.h x64/WebView2Loader.dll)
  if(NOT EXISTS "${OLVIO_WEBVIEW2_SDK}/${file}")
    message(FATAL_ERROR "No ${file} in the WebView2 SDK at '${OLVIO_WEBVIEW2_SDK}': set OLVIO_WEBVIEW2_SDK to the folder with include/ and x64/")
  endif()
endforeach()
set(OLVIO_WEBVIEW2_LOADER "${OLVIO_WEBVIEW2_SDK}/x64/WebView2Loader.dll")

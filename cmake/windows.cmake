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
# time, x64/WebView2Loader.dll beside the executable. On a Windows developer's
# machine the NuGet package's build/native folder; here the shared third_party
# folder beside the clone (or beside the folder of a worktree).
set(olvio_webview2_default "")
foreach(candidate "${CMAKE_SOURCE_DIR}/../shared/third_party/webview2" "${CMAKE_SOURCE_DIR}/../../shared/third_party/webview2")
  if(NOT olvio_webview2_default AND EXISTS "${candidate}/x64/WebView2Loader.dll")
    get_filename_component(olvio_webview2_default "${candidate}" ABSOLUTE)
  endif()
endforeach()
set(OLVIO_WEBVIEW2_SDK "${olvio_webview2_default}" CACHE PATH "WebView2 SDK folder (include/, x64/WebView2Loader.dll)")
foreach(file include/WebView2.h include/EventToken.h x64/WebView2Loader.dll)
  if(NOT EXISTS "${OLVIO_WEBVIEW2_SDK}/${file}")
    message(FATAL_ERROR "No ${file} in the WebView2 SDK at '${OLVIO_WEBVIEW2_SDK}': set OLVIO_WEBVIEW2_SDK to the folder with include/ and x64/")
  endif()
endforeach()
set(OLVIO_WEBVIEW2_LOADER "${OLVIO_WEBVIEW2_SDK}/x64/WebView2Loader.dll")

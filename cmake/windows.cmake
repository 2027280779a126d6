# The Windows build's libraries (preset windows: cmake/toolchain-mingw64.cmake): the
# static prefix scripts/setup-windows-deps builds. Included by the top-level
# CMakeLists.txt in place of the Linux build's find_package calls; the tests under
# Wine are in tests/windows.cmake.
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

# bcrypt, crypt32, iphlpapi and wintrust are not KnownDLLs: imported the usual way, Windows
# would look for them beside the executable first, at a start before main could say
# otherwise. The executable takes them delay-loaded instead, at their first call,
# after main has narrowed the search to System32: import libraries of our own with
# the exports of mingw-w64's, in a folder the executable's link searches first.
# OLVIO_DELAY_EXPORTS_<name> lists each one's functions (the tests' look-alikes
# export the same).
find_program(OLVIO_WINDOWS_NM ${OLVIO_WINDOWS_TRIPLE}-nm REQUIRED)
find_program(OLVIO_WINDOWS_DLLTOOL ${OLVIO_WINDOWS_TRIPLE}-dlltool REQUIRED)
set(OLVIO_DELAY_LOADED bcrypt crypt32 iphlpapi wintrust)
set(OLVIO_DELAY_LIB_DIR "${CMAKE_BINARY_DIR}/delay-load")
file(MAKE_DIRECTORY "${OLVIO_DELAY_LIB_DIR}")
foreach(name IN LISTS OLVIO_DELAY_LOADED)
  find_library(OLVIO_IMPORT_LIB_${name} NAMES ${name} REQUIRED NO_CACHE)
  execute_process(COMMAND ${OLVIO_WINDOWS_NM} -g --defined-only "${OLVIO_IMPORT_LIB_${name}}"
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  # A function has its thunk (T) and its import slot (I __imp_); data has no thunk
  # and cannot be delay-loaded.
  string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_]*" thunks "${symbols}")
  list(TRANSFORM thunks REPLACE "^[0-9a-f]+ T " "")
  set(exports)
  foreach(symbol IN LISTS thunks)
    if(symbols MATCHES "I __imp_${symbol}\n")
      list(APPEND exports ${symbol})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES exports)
  set(OLVIO_DELAY_EXPORTS_${name} ${exports})
  list(JOIN exports "\n" lines)
  file(WRITE "${OLVIO_DELAY_LIB_DIR}/${name}.def" "LIBRARY ${name}.dll\nEXPORTS\n${lines}\n")
  execute_process(COMMAND ${OLVIO_WINDOWS_DLLTOOL} --input-def "${OLVIO_DELAY_LIB_DIR}/${name}.def"
                          --dllname ${name}.dll --output-delaylib "${OLVIO_DELAY_LIB_DIR}/lib${name}.a"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()

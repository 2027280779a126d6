# Windows: Win32 calls, linked statically (cmake/toolchain-mingw64.cmake); see
# src/platform/sources.cmake. Paths stay UTF-16 (std::filesystem::path) up to the W
# calls; wide.hpp converts the program's UTF-8 texts.
add_library(olvio_platform_os STATIC
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/networks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signature.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sockets.cpp
)
# UNICODE: the plain names of the Win32 calls are their W functions.
target_compile_definitions(olvio_platform_os PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# shell32 and ole32: SHGetKnownFolderPath, CoTaskMemFree and the Attachment Services
# (the Mark of the Web); uuid: the FOLDERID_* values; wintrust and crypt32: the
# Authenticode check.
target_link_libraries(olvio_platform_os PUBLIC olvio_base PRIVATE OpenSSL::SSL ws2_32 iphlpapi bcrypt shell32 ole32 uuid
                                                             wintrust crypt32)

# The window, its loop and the desktop services; webview.cpp hosts WebView2 in the
# window. The SDK's headers are taken as system headers: they are Microsoft's,
# warnings and all.
add_library(olvio_platform_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/body_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webview2_iids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webview2_rules.cpp
)
target_include_directories(olvio_platform_ui SYSTEM PUBLIC "${OLVIO_WEBVIEW2_SDK}/include")
# user32 and gdi32: the window, its icon, the message box; shell32: ShellExecuteExW;
# ole32: the UI thread's apartment and COM; uuid:
# IID_IUnknown. combase's WinRT calls are looked up at run time.
target_link_libraries(olvio_platform_ui PUBLIC olvio_platform_os olvio_base PRIVATE user32 gdi32 shell32 ole32 uuid)

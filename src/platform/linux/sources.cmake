# Linux: POSIX calls, and GLib (not GIO) for the XDG folders in olvio_platform_os;
# GTK 3, WebKitGTK 4.1 and GIO (notifications over D-Bus, the default handler) in
# olvio_platform_ui. See src/platform/sources.cmake.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)

add_library(olvio_platform_os STATIC
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_descriptor.cpp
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
target_link_libraries(olvio_platform_os PUBLIC olvio_base PRIVATE OpenSSL::SSL PkgConfig::GLIB)

add_library(olvio_platform_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/desktop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui.cpp
)
pkg_get_variable(WEBKIT_LIBDIR webkit2gtk-4.1 libdir)
target_compile_definitions(olvio_platform_ui PRIVATE OLVIO_WEBKIT_HELPERS_DIR="${WEBKIT_LIBDIR}/webkit2gtk-4.1")
target_link_libraries(olvio_platform_ui PUBLIC olvio_platform_os olvio_base PRIVATE PkgConfig::WEBKIT PkgConfig::GTK)

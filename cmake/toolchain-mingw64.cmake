# Cross build for 64-bit Windows with Debian's mingw-w64, linked statically.
#
# The -posix compilers: their thread model gives std::thread, std::mutex and
# std::condition_variable (the -win32 ones have none). Libraries are looked up only
# in the mingw-w64 sysroot and in the prefix scripts/setup-windows-deps builds
# (cache variable OLVIO_WINDOWS_DEPS; default: the "current" link in the cache that
# script uses), never among the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OLVIO_WINDOWS_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OLVIO_WINDOWS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OLVIO_WINDOWS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OLVIO_WINDOWS_TRIPLE}-windres)
# CMake cannot tell the binutils' prefix from a compiler name ending in -posix.
set(CMAKE_AR /usr/bin/${OLVIO_WINDOWS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${OLVIO_WINDOWS_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT OLVIO_WINDOWS_DEPS)
  execute_process(COMMAND id -u OUTPUT_VARIABLE olvio_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT "$ENV{OLVIO_WINDOWS_DEPS_CACHE}" STREQUAL "")
    set(olvio_deps_cache "$ENV{OLVIO_WINDOWS_DEPS_CACHE}")
  elseif(olvio_uid STREQUAL "0")
    set(olvio_deps_cache /var/cache/olvio-windows-deps)
  elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(olvio_deps_cache "$ENV{XDG_CACHE_HOME}/olvio-windows-deps")
  else()
    set(olvio_deps_cache "$ENV{HOME}/.cache/olvio-windows-deps")
  endif()
  set(OLVIO_WINDOWS_DEPS "${olvio_deps_cache}/current" CACHE PATH
      "Prefix of the Windows libraries built by scripts/setup-windows-deps")
endif()
# try_compile projects read this file again: they need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OLVIO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${OLVIO_WINDOWS_TRIPLE} "${OLVIO_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees the prefix's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "${OLVIO_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# The Windows build (preset windows: cmake/toolchain-mingw64.cmake), included by the
# top-level CMakeLists.txt right after project(). For now it proves the toolchain and
# the static libraries of scripts/setup-windows-deps, and tests them under Wine.
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_compile_options(-Wall -Wextra)

if(NOT EXISTS "${OLVIO_WINDOWS_DEPS}/manifest.txt")
  message(FATAL_ERROR "No finished Windows libraries in ${OLVIO_WINDOWS_DEPS}: run scripts/setup-windows-deps")
endif()
# Static archives only, also for the Windows libraries mingw-w64 ships as DLL imports.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

find_package(CURL CONFIG REQUIRED)  # brings OpenSSL and zlib
find_package(PNG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# The common library last: the encoder and the decoder both call it.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec libbrotlicommon)

add_executable(olvio_windows_smoke_tests tests/windows/smoke_test.cpp)
target_link_libraries(olvio_windows_smoke_tests PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto PkgConfig::BROTLI
                                                        PNG::PNG ZLIB::ZLIB GTest::gtest Threads::Threads)

add_executable(olvio_windows_gui_check WIN32 tests/windows/gui_check.cpp)
target_compile_options(olvio_windows_gui_check PRIVATE -municode)  # wWinMain
target_link_options(olvio_windows_gui_check PRIVATE -municode)

# Tests under Wine (label windows): one fresh prefix per run of the suite, made by a
# fixture and removed again. Every Windows program runs inside a network namespace
# of its own test (testbed/run_isolated.py: loopback only, Xvfb); the prefix's
# wineserver is started there, so Winsock uses that namespace.
find_program(OLVIO_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(OLVIO_WINDOWS_OBJDUMP ${OLVIO_WINDOWS_TRIPLE}-objdump REQUIRED)
set(OLVIO_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
set(olvio_isolated ${OLVIO_PYTHON} ${CMAKE_SOURCE_DIR}/testbed/run_isolated.py ${OLVIO_PYTHON})
set(olvio_wine ${CMAKE_SOURCE_DIR}/testbed/wine.py)

enable_testing()
add_test(NAME windows_wine_prefix COMMAND ${olvio_isolated} ${olvio_wine} create-prefix ${OLVIO_WINE_PREFIX})
add_test(NAME windows_wine_prefix_removal COMMAND ${OLVIO_PYTHON} ${olvio_wine} remove-prefix ${OLVIO_WINE_PREFIX})
set_tests_properties(windows_wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix)
set_tests_properties(windows_wine_prefix_removal PROPERTIES FIXTURES_CLEANUP wine_prefix)

add_test(NAME windows_smoke COMMAND ${olvio_isolated} ${CMAKE_SOURCE_DIR}/tests/windows/smoke.py
         --prefix ${OLVIO_WINE_PREFIX} --exe $<TARGET_FILE:olvio_windows_smoke_tests>
         --png ${CMAKE_SOURCE_DIR}/assets/icon.png)
add_test(NAME windows_executables COMMAND ${olvio_isolated} ${CMAKE_SOURCE_DIR}/tests/windows/gui_check.py
         --prefix ${OLVIO_WINE_PREFIX} --gui $<TARGET_FILE:olvio_windows_gui_check>
         --objdump ${OLVIO_WINDOWS_OBJDUMP} $<TARGET_FILE:olvio_windows_smoke_tests>)
set_tests_properties(windows_smoke windows_executables PROPERTIES FIXTURES_REQUIRED wine_prefix)

# The prefix's one wineserver lives in one namespace at a time: its tests run one by one.
set_tests_properties(windows_wine_prefix windows_wine_prefix_removal windows_smoke windows_executables
                     PROPERTIES LABELS windows TIMEOUT 300 SKIP_RETURN_CODE 77 RESOURCE_LOCK wine_prefix)

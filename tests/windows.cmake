# Tests of the Windows build, under Wine (label windows): one fresh prefix per run of
# the suite, made by a fixture and removed again. Every Windows program runs inside
# a network namespace of its own test (testbed/run_isolated.py: loopback only,
# Xvfb); the prefix's wineserver is started there, so Winsock uses that namespace.
find_package(GTest CONFIG REQUIRED)

# The toolchain and the static libraries by themselves.
add_executable(olvio_windows_smoke_tests platform/windows/smoke_test.cpp)
target_link_libraries(olvio_windows_smoke_tests PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto PkgConfig::BROTLIENC
                                                        PkgConfig::BROTLI PNG::PNG ZLIB::ZLIB GTest::gtest
                                                        Threads::Threads)

add_executable(olvio_windows_gui_check WIN32 platform/windows/gui_check.cpp)
target_compile_options(olvio_windows_gui_check PRIVATE -municode)  # wWinMain
target_link_options(olvio_windows_gui_check PRIVATE -municode)

find_program(OLVIO_WINDOWS_OBJDUMP ${OLVIO_WINDOWS_TRIPLE}-objdump REQUIRED)
set(OLVIO_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
set(olvio_isolated ${OLVIO_PYTHON} ${CMAKE_SOURCE_DIR}/testbed/run_isolated.py ${OLVIO_PYTHON})
set(olvio_isolated_no_display ${OLVIO_PYTHON} ${CMAKE_SOURCE_DIR}/testbed/run_isolated.py --no-display ${OLVIO_PYTHON})
set(olvio_wine ${CMAKE_SOURCE_DIR}/testbed/wine.py)

add_test(NAME windows_wine_prefix COMMAND ${olvio_isolated} ${olvio_wine} create-prefix ${OLVIO_WINE_PREFIX})
add_test(NAME windows_wine_prefix_removal COMMAND ${OLVIO_PYTHON} ${olvio_wine} remove-prefix ${OLVIO_WINE_PREFIX})
set_tests_properties(windows_wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix)
set_tests_properties(windows_wine_prefix_removal PROPERTIES FIXTURES_CLEANUP wine_prefix)

add_test(NAME windows_smoke COMMAND ${olvio_isolated} ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/smoke_test.py
         --prefix ${OLVIO_WINE_PREFIX} --exe $<TARGET_FILE:olvio_windows_smoke_tests>
         --png ${CMAKE_SOURCE_DIR}/assets/icon.png)
add_test(NAME windows_executables COMMAND ${olvio_isolated} ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/gui_check_test.py
         --prefix ${OLVIO_WINE_PREFIX} --gui $<TARGET_FILE:olvio_windows_gui_check>
         --objdump ${OLVIO_WINDOWS_OBJDUMP} $<TARGET_FILE:olvio_windows_smoke_tests>)

# The platform-neutral unit tests that build for Windows (the others use fork, POSIX
# descriptors, mount namespaces or the Linux test peers), the seam's files, lock,
# random bytes and recovery count as both builds promise them, and the Windows half
# of its files and folders.
set(OLVIO_WINDOWS_UNIT_TEST_SOURCES
  base/base64_test.cpp
  base/event_queue_test.cpp
  base/text_test.cpp
  config/config_test.cpp
  discovery/mdns_test.cpp
  discovery/networks_test.cpp
  janela/app_request_test.cpp
  janela/ipc_test.cpp
  janela/navigation_test.cpp
  janela/save_test.cpp
  janela/script_test.cpp
  main/event_handler_test.cpp
  main/runtime_prompt_test.cpp
  tls/response_reader_test.cpp
  tls/server_url_test.cpp
  atualizacao/signature_rule_test.cpp
  atualizacao/version_test.cpp
  platform/file_lock_test.cpp
  platform/files_test.cpp
  platform/random_test.cpp
  platform/recovery_test.cpp
  platform/windows/files_test.cpp
  janela/update_page_windows_test.cpp
)
add_executable(olvio_windows_unit_tests ${OLVIO_WINDOWS_UNIT_TEST_SOURCES})
target_link_libraries(olvio_windows_unit_tests PRIVATE olvio_core GTest::gtest_main PkgConfig::BROTLIENC advapi32)
# The WebView2 host's rules and COM objects, without the runtime or the window.
target_sources(olvio_windows_unit_tests PRIVATE platform/webview_rules_test.cpp platform/windows/webview2_rules_test.cpp
               ${CMAKE_SOURCE_DIR}/src/platform/webview_rules.cpp
               ${CMAKE_SOURCE_DIR}/src/platform/windows/webview2_iids.cpp
               ${CMAKE_SOURCE_DIR}/src/platform/windows/webview2_rules.cpp)
target_include_directories(olvio_windows_unit_tests SYSTEM PRIVATE "${OLVIO_WEBVIEW2_SDK}/include")
target_link_libraries(olvio_windows_unit_tests PRIVATE ole32 uuid)
# The shortcut reader of the toasts' identity.
target_sources(olvio_windows_unit_tests PRIVATE platform/windows/app_identity_test.cpp
               ${CMAKE_SOURCE_DIR}/src/platform/windows/app_identity.cpp)
target_link_libraries(olvio_windows_unit_tests PRIVATE shell32)
add_test(NAME windows_unit COMMAND ${olvio_isolated_no_display} ${olvio_wine} run --prefix ${OLVIO_WINE_PREFIX} --
         $<TARGET_FILE:olvio_windows_unit_tests>)

# The seam's sockets, networks and processes, with a stand-in for the programs they start;
# the sockets' loopback cases both builds promise too.
add_executable(olvio_windows_platform_tests platform/windows/net_test.cpp platform/windows/process_test.cpp
                                            platform/sockets_test.cpp support/loopback_peer_windows.cpp)
target_link_libraries(olvio_windows_platform_tests PRIVATE olvio_platform_os GTest::gtest)
add_executable(olvio_windows_process_helper platform/windows/process_helper.cpp)
add_test(NAME windows_platform COMMAND ${olvio_isolated_no_display} ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/net_process_test.py --prefix ${OLVIO_WINE_PREFIX}
         --exe $<TARGET_FILE:olvio_windows_platform_tests> --helper $<TARGET_FILE:olvio_windows_process_helper>)

# The client itself: "--versao" on the handles a caller gives it.
add_test(NAME windows_client COMMAND ${olvio_isolated_no_display} ${CMAKE_CURRENT_SOURCE_DIR}/main/client_windows_test.py
         --prefix ${OLVIO_WINE_PREFIX} --exe $<TARGET_FILE:olvio-garcom>)

set(olvio_windows_tests windows_wine_prefix windows_wine_prefix_removal windows_smoke windows_executables windows_unit
                        windows_platform windows_client)
set_tests_properties(windows_smoke windows_executables windows_unit windows_platform windows_client
                     PROPERTIES FIXTURES_REQUIRED wine_prefix)

# The prefix's one wineserver lives in one namespace at a time: its tests run one by one.
set_tests_properties(${olvio_windows_tests} PROPERTIES LABELS windows TIMEOUT 300 SKIP_RETURN_CODE 77
                     RESOURCE_LOCK wine_prefix)

# The installer's two renames with the executable running, against the same helper.
target_sources(olvio_windows_platform_tests PRIVATE atualizacao/installer_windows_test.cpp)
target_link_libraries(olvio_windows_platform_tests PRIVATE olvio_core)

# The Verifier and the server agent against the test peers, which tls.py starts.
add_executable(olvio_windows_tls_tests tls/verifier_test.cpp tls/agent_test.cpp)
target_link_libraries(olvio_windows_tls_tests PRIVATE olvio_core GTest::gtest_main nlohmann_json::nlohmann_json)
add_test(NAME windows_tls COMMAND ${olvio_isolated_no_display} ${CMAKE_CURRENT_SOURCE_DIR}/tls/tls_windows_test.py
         --prefix ${OLVIO_WINE_PREFIX} --exe $<TARGET_FILE:olvio_windows_tls_tests>)
set_tests_properties(windows_tls PROPERTIES LABELS windows TIMEOUT 600 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)

# Discovery in the simulated restaurant network, the driver under Wine in the
# client's namespace (the Linux test's harness, its Windows cases).
add_executable(olvio_windows_discovery_driver discovery/discovery_driver.cpp)
target_link_libraries(olvio_windows_discovery_driver PRIVATE olvio_core)
add_test(NAME windows_discovery COMMAND ${OLVIO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/discovery/discovery_integration.py
         --wine-prefix ${OLVIO_WINE_PREFIX} $<TARGET_FILE:olvio_windows_discovery_driver>)
set_tests_properties(windows_discovery PROPERTIES LABELS windows TIMEOUT 600 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)

# The MSI and the zip (target package), and the MSI under Wine's msiexec in a prefix
# of the test's own: installing changes a prefix, so the suite's is left alone. The
# newer MSI, the same files announced as the next version, checks the upgrade.
if(TARGET olvio_windows_stage)
  math(EXPR olvio_upgrade_patch "${PROJECT_VERSION_PATCH} + 1")
  set(olvio_upgrade_version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${olvio_upgrade_patch}")
  set(olvio_upgrade_msi "${CMAKE_CURRENT_BINARY_DIR}/olvio-garcom-${olvio_upgrade_version}-upgrade-test.msi")
  olvio_windows_msi("${olvio_upgrade_msi}" "${olvio_upgrade_version}")
  add_custom_target(olvio_windows_test_packages ALL DEPENDS "${OLVIO_MSI}" "${OLVIO_ZIP}" "${olvio_upgrade_msi}")
  add_test(NAME windows_msi COMMAND ${olvio_isolated_no_display} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/msi_test.py
           --msi ${OLVIO_MSI} --upgrade-msi ${olvio_upgrade_msi} --zip ${OLVIO_ZIP} --stage ${OLVIO_STAGE} --ico ${OLVIO_ICO}
           --version ${PROJECT_VERSION} --upgrade-version ${olvio_upgrade_version}
           --work ${CMAKE_CURRENT_BINARY_DIR}/msi-test)
  set_tests_properties(windows_msi PROPERTIES LABELS windows TIMEOUT 600 SKIP_RETURN_CODE 77)

  # Authenticode: the script the package target signs with, on copies of this
  # build's packages, with a CA and a timestamp server the test makes; and the
  # build's own packages unsigned, as no certificate is configured here.
  if(NOT OLVIO_SIGN_PKCS12)
    add_test(NAME windows_signing COMMAND ${olvio_isolated_no_display} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/signing_test.py
             --sign-script ${CMAKE_SOURCE_DIR}/cmake/windows-sign.cmake --exe ${OLVIO_STAGE}/olvio-garcom.exe
             --msi ${OLVIO_MSI})
    set_tests_properties(windows_signing PROPERTIES LABELS windows TIMEOUT 300 SKIP_RETURN_CODE 77)
  endif()
  # The shipped executable: no build-host path, OpenSSL's folders with a drive, only
  # KnownDLLs imported at start.
  add_test(NAME windows_package_exe COMMAND ${OLVIO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/package_exe_test.py
           --exe ${OLVIO_STAGE}/olvio-garcom.exe --objdump ${OLVIO_WINDOWS_OBJDUMP}
           --host-path ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${OLVIO_WINDOWS_DEPS})
  set_tests_properties(windows_package_exe PROPERTIES LABELS windows TIMEOUT 60)
endif()

# The program's resources, read from the file and by Windows' own calls under Wine;
# the packages' stripped copy too.
add_executable(olvio_windows_version_probe platform/windows/version_probe.cpp)
target_compile_options(olvio_windows_version_probe PRIVATE -municode)
target_link_options(olvio_windows_version_probe PRIVATE -municode)
target_link_libraries(olvio_windows_version_probe PRIVATE version shell32)
set(olvio_resource_programs $<TARGET_FILE:olvio-garcom>)
if(TARGET olvio_windows_stage)
  list(APPEND olvio_resource_programs "${OLVIO_STAGE}/olvio-garcom.exe")
endif()
add_test(NAME windows_resources COMMAND ${olvio_isolated_no_display} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/resources_test.py
         --prefix ${OLVIO_WINE_PREFIX} --probe $<TARGET_FILE:olvio_windows_version_probe> --version ${PROJECT_VERSION}
         ${olvio_resource_programs})
set_tests_properties(windows_resources PROPERTIES LABELS windows TIMEOUT 300 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)

# The update cycle and loop against the cloud simulator, which cloud.py starts; the
# builds they publish are copies of a small Windows program with their answer inside.
add_executable(olvio_windows_update_build WIN32 atualizacao/update_build_windows.cpp)
add_executable(olvio_windows_update_tests atualizacao/update_test.cpp atualizacao/update_running_windows_test.cpp
                                          atualizacao/cloud_roots_windows_test.cpp support/cloud_simulator.cpp
                                          support/cloud_simulator_windows.cpp)
target_link_libraries(olvio_windows_update_tests PRIVATE olvio_core GTest::gtest_main nlohmann_json::nlohmann_json crypt32)
add_test(NAME windows_update COMMAND ${olvio_isolated_no_display} ${CMAKE_CURRENT_SOURCE_DIR}/atualizacao/update_windows_test.py
         --prefix ${OLVIO_WINE_PREFIX} --exe $<TARGET_FILE:olvio_windows_update_tests>
         --build $<TARGET_FILE:olvio_windows_update_build>)
set_tests_properties(windows_update PROPERTIES LABELS windows TIMEOUT 600 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)

add_test(NAME windows_webview2_standin COMMAND ${olvio_isolated} ${CMAKE_SOURCE_DIR}/testbed/test_webview2_standin.py
         --prefix ${OLVIO_WINE_PREFIX} --driver $<TARGET_FILE:olvio_webview2_standin_driver>)
set_tests_properties(windows_webview2_standin PROPERTIES LABELS windows TIMEOUT 300 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)

# A client built for the simulated restaurant network (testbed/network.py): the test
# PKI's CA built in, and the cloud simulator as its cloud (nuvem.olvio.teste on port
# 443 of the client's loopback, its roots in a file each test writes, named the way
# Wine sees it). The PKI is made once per build folder, before the client that
# embeds its CA. Tests copy the client into a folder of their own, beside the
# loader they run it with. Its own build runs with OLVIO_TESTNET_JOBS jobs.
set(OLVIO_TESTNET_DIR "${CMAKE_BINARY_DIR}/testnet")
set(OLVIO_TESTNET_CLIENT "${OLVIO_TESTNET_DIR}/client/olvio-garcom.exe")
set(OLVIO_TESTNET_JOBS 4 CACHE STRING "Parallel jobs of the test-network client's build")
add_custom_command(OUTPUT ${OLVIO_TESTNET_DIR}/pki/manifest.json
  COMMAND ${OLVIO_PYTHON} ${CMAKE_SOURCE_DIR}/testbed/pki.py ${OLVIO_TESTNET_DIR}/pki
  COMMENT "Test PKI for the test-network client"
  VERBATIM)
add_custom_target(olvio_windows_testnet_pki DEPENDS ${OLVIO_TESTNET_DIR}/pki/manifest.json)
# Its WebView2 loader is the stand-in, which the tests sign at run time with a
# certificate of testbed/codesign.py's (LOADER_SIGNER) under a root they trust in
# the prefix; the shipped build takes only Microsoft's.
set(olvio_testnet_loader_signer "-DOLVIO_LOADER_SIGNER=Olvio Testes Carregador" -DOLVIO_LOADER_ROOT=system)
include(ExternalProject)
ExternalProject_Add(olvio_windows_testnet_client
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${OLVIO_TESTNET_DIR}/client
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DOLVIO_WINDOWS_DEPS=${OLVIO_WINDOWS_DEPS}
             -DOLVIO_WEBVIEW2_SDK=${OLVIO_WEBVIEW2_SDK}
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DBUILD_TESTING=OFF
             -DOLVIO_EMBEDDED_CA_PEM=${OLVIO_TESTNET_DIR}/pki/ca.pem
             -DOLVIO_CLOUD_BASE_URL=https://nuvem.olvio.teste
             -DOLVIO_CLOUD_CA_FILE=Z:${OLVIO_TESTNET_DIR}/cloud-ca.pem
             ${olvio_testnet_loader_signer}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target olvio-garcom --parallel ${OLVIO_TESTNET_JOBS}
  BUILD_BYPRODUCTS ${OLVIO_TESTNET_CLIENT}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  DEPENDS olvio_windows_testnet_pki)

# The same client as a later release, which the journey's cloud publishes as the
# update: the real program, so that the restart comes up in it.
set(OLVIO_TESTNET_NEXT_VERSION 1.0.12)
set(OLVIO_TESTNET_NEXT_CLIENT "${OLVIO_TESTNET_DIR}/next/olvio-garcom.exe")
ExternalProject_Add(olvio_windows_testnet_next_client
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${OLVIO_TESTNET_DIR}/next
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DOLVIO_WINDOWS_DEPS=${OLVIO_WINDOWS_DEPS}
             -DOLVIO_WEBVIEW2_SDK=${OLVIO_WEBVIEW2_SDK}
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DBUILD_TESTING=OFF
             -DOLVIO_VERSION=${OLVIO_TESTNET_NEXT_VERSION}
             -DOLVIO_EMBEDDED_CA_PEM=${OLVIO_TESTNET_DIR}/pki/ca.pem
             -DOLVIO_CLOUD_BASE_URL=https://nuvem.olvio.teste
             -DOLVIO_CLOUD_CA_FILE=Z:${OLVIO_TESTNET_DIR}/cloud-ca.pem
             ${olvio_testnet_loader_signer}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target olvio-garcom --parallel ${OLVIO_TESTNET_JOBS}
  BUILD_BYPRODUCTS ${OLVIO_TESTNET_NEXT_CLIENT}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  # One test-network build at a time: each has its own jobs.
  DEPENDS olvio_windows_testnet_pki olvio_windows_testnet_client)

# The client's use of the WebView2 API, against the stand-in loader, in the simulated
# restaurant network (the test-network client, under Wine on an Xvfb display).
add_test(NAME windows_webview2_contract COMMAND ${OLVIO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows/webview2_contract_test.py
         --prefix ${OLVIO_WINE_PREFIX} --client ${OLVIO_TESTNET_CLIENT} --standin $<TARGET_FILE:olvio_webview2_standin>
         --trust $<TARGET_FILE:olvio_windows_trust_root> --pki ${OLVIO_TESTNET_DIR}/pki --loading-page ${OLVIO_TESTNET_DIR}/client/generated/assets/inicio.html
         --bridge ${CMAKE_SOURCE_DIR}/assets/bridge.js --download-url ${OLVIO_RUNTIME_DOWNLOAD_URL}
         --artifacts ${CMAKE_BINARY_DIR}/artifacts/webview2-contract)
set_tests_properties(windows_webview2_contract PROPERTIES LABELS windows TIMEOUT 600 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)

# The Win32 window, its loop, the warning box and the desktop services, on this
# display of window.py's own, which watches X for the taskbar flash. Then the size
# cases again at 144 DPI.
# With the client's resources: its manifest (DPI awareness) and its icon.
add_executable(olvio_windows_window_tests platform/windows/window_test.cpp)
target_link_libraries(olvio_windows_window_tests PRIVATE olvio_platform_ui olvio_core olvio_windows_resources GTest::gtest)
add_test(NAME windows_window COMMAND ${olvio_isolated_no_display} ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/window_test.py
         --prefix ${OLVIO_WINE_PREFIX} --exe $<TARGET_FILE:olvio_windows_window_tests> --ico ${OLVIO_ICO})
add_test(NAME windows_window_dpi COMMAND ${olvio_isolated_no_display} ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/window_test.py
         --prefix ${OLVIO_WINE_PREFIX} --exe $<TARGET_FILE:olvio_windows_window_tests> --ico ${OLVIO_ICO} --dpi 144)
set_tests_properties(windows_window windows_window_dpi PROPERTIES LABELS windows TIMEOUT 300 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)

# The runtime prompt for real: the client with Microsoft's loader beside it (no
# runtime under Wine) and with none; a probe reads the box, xdotool answers it.
add_executable(olvio_windows_dialog_probe platform/windows/dialog_probe.cpp)
target_compile_options(olvio_windows_dialog_probe PRIVATE -municode)
target_link_options(olvio_windows_dialog_probe PRIVATE -municode)
add_test(NAME windows_runtime_prompt COMMAND ${olvio_isolated_no_display} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows/runtime_prompt_test.py
         --prefix ${OLVIO_WINE_PREFIX} --exe $<TARGET_FILE:olvio-garcom> --probe $<TARGET_FILE:olvio_windows_dialog_probe>
         --loader ${OLVIO_WEBVIEW2_SDK}/x64/WebView2Loader.dll --url ${OLVIO_RUNTIME_DOWNLOAD_URL}
         --artifacts ${CMAKE_BINARY_DIR}/artifacts)
set_tests_properties(windows_runtime_prompt PROPERTIES LABELS windows TIMEOUT 400 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)

# The identity toasts go under: PowerShell's from a folder of its own, ours with the
# MSI's Start-menu shortcut, through the seam and these classes in a fresh prefix.
add_executable(olvio_windows_toast_probe platform/windows/toast_probe.cpp)
target_link_libraries(olvio_windows_toast_probe PRIVATE olvio_platform_ui shell32 ole32)
if(TARGET olvio_windows_stage)
  add_test(NAME windows_toast_identity COMMAND ${olvio_isolated_no_display} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/toast_identity_test.py
           --probe $<TARGET_FILE:olvio_windows_toast_probe> --toast $<TARGET_FILE:olvio_toast_standin>
           --msi ${OLVIO_MSI} --work ${CMAKE_CURRENT_BINARY_DIR}/toast-identity-test)
  set_tests_properties(windows_toast_identity PROPERTIES LABELS windows TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()

# The journeys of the Windows client (label e2e-windows alone, so that they can be run
# by themselves): the test-network client with the stand-in loader and the toast
# classes, in the simulated restaurant network under Wine on an Xvfb display, the
# cloud simulator publishing the later build as the update.
# One journey class of journey.py (the same client, loaders and network for each).
function(olvio_windows_journey name artifacts timeout journey_class)
  add_test(NAME ${name} COMMAND ${OLVIO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows/journey_test.py
           --prefix ${OLVIO_WINE_PREFIX} --client ${OLVIO_TESTNET_CLIENT} --next-client ${OLVIO_TESTNET_NEXT_CLIENT}
           --next-version ${OLVIO_TESTNET_NEXT_VERSION} --standin $<TARGET_FILE:olvio_webview2_standin>
           --trust $<TARGET_FILE:olvio_windows_trust_root>
           --toast $<TARGET_FILE:olvio_toast_standin> --pki ${OLVIO_TESTNET_DIR}/pki
           --cloud-ca ${OLVIO_TESTNET_DIR}/cloud-ca.pem
           --loading-page ${OLVIO_TESTNET_DIR}/client/generated/assets/inicio.html
           --artifacts ${CMAKE_BINARY_DIR}/artifacts/${artifacts} ${journey_class})
  set_tests_properties(${name} PROPERTIES LABELS e2e-windows TIMEOUT ${timeout} SKIP_RETURN_CODE 77
                       FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)
endfunction()
olvio_windows_journey(windows_journey windows-journey 400 WindowsJourney)

# What a page's saved files can do to the real client started from Downloads (the
# stand-in loader and the toast classes beside it): speech programs saved there never
# run, accented names, Windows' device names and trailing dots, no stream as a file.
add_test(NAME windows_saved_files COMMAND ${olvio_isolated} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows/saved_files_test.py
         --prefix ${OLVIO_WINE_PREFIX} --client ${OLVIO_TESTNET_CLIENT}
         --standin $<TARGET_FILE:olvio_webview2_standin> --trust $<TARGET_FILE:olvio_windows_trust_root>
         --toast $<TARGET_FILE:olvio_toast_standin>
         --helper $<TARGET_FILE:olvio_windows_process_helper> --artifacts ${CMAKE_BINARY_DIR}/artifacts/saved-files)
set_tests_properties(windows_saved_files PROPERTIES LABELS windows TIMEOUT 300 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)

# The server restarting and moving, at the watch's real pace: about 3 minutes.
olvio_windows_journey(windows_journey_reconnect windows-journey-reconnect 420 WindowsReconnect)

# Planted DLLs (planted/): look-alikes of the DLLs the client might take from its own
# folder, or that a planted openssl.cnf might name, each recording that it was loaded.
set(olvio_planted_dir "${CMAKE_CURRENT_BINARY_DIR}/planted")
set(OLVIO_DELAY_EXPORTS_WebView2Loader CreateCoreWebView2EnvironmentWithOptions CreateCoreWebView2Environment
    GetAvailableCoreWebView2BrowserVersionString CompareBrowserVersions)
set(OLVIO_DELAY_EXPORTS_modulo OSSL_provider_init)
set(olvio_planted_targets)
foreach(name IN LISTS OLVIO_DELAY_LOADED ITEMS WebView2Loader modulo)
  list(TRANSFORM OLVIO_DELAY_EXPORTS_${name} APPEND " = planted_stub" OUTPUT_VARIABLE lines)
  list(JOIN lines "\n" lines)
  file(WRITE "${olvio_planted_dir}/${name}.def" "LIBRARY ${name}.dll\nEXPORTS\n${lines}\n")
  add_library(olvio_planted_${name} SHARED e2e/windows/planted.cpp "${olvio_planted_dir}/${name}.def")
  set_target_properties(olvio_planted_${name} PROPERTIES OUTPUT_NAME ${name} PREFIX "" IMPORT_PREFIX ""
                        RUNTIME_OUTPUT_DIRECTORY "${olvio_planted_dir}" ARCHIVE_OUTPUT_DIRECTORY "${olvio_planted_dir}/lib")
  target_compile_definitions(olvio_planted_${name} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN)
  list(APPEND olvio_planted_targets olvio_planted_${name})
endforeach()
add_executable(olvio_windows_trust_root platform/windows/trust_root.cpp)
target_compile_options(olvio_windows_trust_root PRIVATE -municode)
target_link_options(olvio_windows_trust_root PRIVATE -municode)
target_link_libraries(olvio_windows_trust_root PRIVATE crypt32)

# The client as a hostile page or a second local user would attack it, run from the
# prefix's Downloads folder on drive C: an openssl.cnf planted where OpenSSL would look,
# look-alike system DLLs and WebView2 loaders beside it; Microsoft's loader is taken.
add_test(NAME windows_planted COMMAND ${olvio_isolated_no_display} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows/planted_test.py
         --prefix ${OLVIO_WINE_PREFIX} --exe $<TARGET_FILE:olvio-garcom> --planted ${olvio_planted_dir}
         --probe $<TARGET_FILE:olvio_windows_dialog_probe> --trust $<TARGET_FILE:olvio_windows_trust_root>
         --loader ${OLVIO_WEBVIEW2_SDK}/x64/WebView2Loader.dll --artifacts ${CMAKE_BINARY_DIR}/artifacts/planted)
set_tests_properties(windows_planted PROPERTIES LABELS windows TIMEOUT 600 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)

# The signature check on files signed at test time (WinVerifyTrust under Wine, the
# test roots trusted in the prefix), and the installer with a signed running build.
add_executable(olvio_windows_signature_tests platform/signature_files_test.cpp)
target_link_libraries(olvio_windows_signature_tests PRIVATE olvio_core GTest::gtest_main)
add_test(NAME windows_signatures COMMAND ${olvio_isolated_no_display} ${CMAKE_CURRENT_SOURCE_DIR}/platform/signature_files_test.py
         --exe $<TARGET_FILE:olvio_windows_signature_tests> --pe ${OLVIO_WEBVIEW2_SDK}/x64/WebView2Loader.dll
         --wine-prefix ${OLVIO_WINE_PREFIX} --trust $<TARGET_FILE:olvio_windows_trust_root>
         --helper $<TARGET_FILE:olvio_windows_process_helper>)
set_tests_properties(windows_signatures PROPERTIES LABELS windows TIMEOUT 300 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix)

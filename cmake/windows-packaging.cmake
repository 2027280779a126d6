# What a restaurant installs on Windows: a per-user MSI (wixl, from
# assets/olvio-garcom.wxs) and a plain zip of the same files, both made by the
# target `package` into the build folder. The Linux build's `package` is CPack's
# (cmake/packaging.cmake); this file is only read for Windows.
#
# Both take their files from one staged folder, laid out as the install folder
# %LOCALAPPDATA%\Programs\Olvio: the stripped executable, the WebView2 loader and
# licencas\, the licence texts of everything linked into the program or shipped
# beside it.

# OLVIO_WEBVIEW2_SDK comes from cmake/windows.cmake.

# Authenticode signatures of the executable and the MSI, made by the target package
# when a code-signing certificate is configured (README: "Releasing a Windows build"). The
# key never lives in the tree: its PKCS#12 file and the file of its password are the
# vendor's, named on the command line of the build.
set(OLVIO_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file with the code-signing certificate and its key (empty: unsigned)")
set(OLVIO_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the PKCS#12 file's password")
set(OLVIO_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamp server for the signatures (empty: none)")

find_program(OLVIO_WIXL wixl)
find_program(OLVIO_MSIBUILD msibuild)
find_program(OLVIO_WINDOWS_STRIP ${OLVIO_WINDOWS_TRIPLE}-strip)

set(OLVIO_PACKAGE_BASENAME "olvio-garcom-${PROJECT_VERSION}-windows-x64")
set(OLVIO_MSI "${CMAKE_BINARY_DIR}/${OLVIO_PACKAGE_BASENAME}.msi")
set(OLVIO_ZIP "${CMAKE_BINARY_DIR}/${OLVIO_PACKAGE_BASENAME}.zip")
set(OLVIO_STAGE_ROOT "${CMAKE_BINARY_DIR}/package")
set(OLVIO_STAGE "${OLVIO_STAGE_ROOT}/Olvio")
set(OLVIO_WXS "${CMAKE_SOURCE_DIR}/assets/olvio-garcom.wxs")

# Licence file in the package <- where it comes from. The libraries' texts are in the
# prefix, copied from their sources by scripts/setup-windows-deps.
set(olvio_deps_licences "${OLVIO_WINDOWS_DEPS}/share/licenses")
set(OLVIO_LICENCES
  "WebView2.txt=${OLVIO_WEBVIEW2_SDK}/LICENSE.txt"
  "openssl.txt=${olvio_deps_licences}/openssl.txt"
  "curl.txt=${olvio_deps_licences}/curl.txt"
  "brotli.txt=${olvio_deps_licences}/brotli.txt"
  "zlib.txt=${olvio_deps_licences}/zlib.txt"
  "libpng.txt=${olvio_deps_licences}/libpng.txt"
  "nlohmann-json.txt=${olvio_deps_licences}/nlohmann-json.txt"
  "mingw-w64.txt=${olvio_deps_licences}/mingw-w64.txt"
)

set(olvio_missing "")
foreach(tool OLVIO_WIXL OLVIO_MSIBUILD OLVIO_WINDOWS_STRIP)
  if(NOT ${tool})
    list(APPEND olvio_missing "${tool} (scripts/setup-windows-deps installs it)")
  endif()
endforeach()
set(olvio_staged "")
set(olvio_licence_sources "")
set(olvio_stage_commands "")
foreach(entry IN LISTS OLVIO_LICENCES)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 from)
  if(NOT EXISTS "${from}")
    list(APPEND olvio_missing "${from}")
  endif()
  list(APPEND olvio_staged "${OLVIO_STAGE}/licencas/${name}")
  list(APPEND olvio_licence_sources "${from}")
  list(APPEND olvio_stage_commands COMMAND ${CMAKE_COMMAND} -E copy "${from}" "${OLVIO_STAGE}/licencas/${name}")
endforeach()
set(olvio_loader "${OLVIO_WEBVIEW2_SDK}/x64/WebView2Loader.dll")
if(NOT EXISTS "${olvio_loader}")
  list(APPEND olvio_missing "${olvio_loader} (OLVIO_WEBVIEW2_SDK)")
endif()

if(OLVIO_SIGN_PKCS12)
  find_program(OLVIO_OSSLSIGNCODE osslsigncode)
  if(NOT OLVIO_OSSLSIGNCODE)
    list(APPEND olvio_missing "osslsigncode (scripts/setup-windows-deps installs it)")
  endif()
  foreach(file OLVIO_SIGN_PKCS12 OLVIO_SIGN_PASSWORD_FILE)
    if(NOT EXISTS "${${file}}")
      list(APPEND olvio_missing "${file} '${${file}}'")
    endif()
  endforeach()
endif()

if(olvio_missing)
  # The rest of the build does not need these; only the packages do.
  list(JOIN olvio_missing "\n  " olvio_missing_text)
  message(WARNING "No Windows packages: missing\n  ${olvio_missing_text}")
  add_custom_target(package
    COMMAND ${CMAKE_COMMAND} -E echo "No Windows packages: missing ${olvio_missing}"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()

# The custom action of the MSI (src/platform/windows/msi_actions.cpp): a DLL that
# only the installer loads, from its Binary table.
add_library(olvio_msi_actions SHARED "${CMAKE_SOURCE_DIR}/src/platform/windows/msi_actions.cpp")
set_target_properties(olvio_msi_actions PROPERTIES PREFIX "" OUTPUT_NAME olvio-msi-actions)
target_compile_definitions(olvio_msi_actions PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# src/ for the handle owners (platform/windows/handle.hpp), which are headers only.
target_include_directories(olvio_msi_actions PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_link_options(olvio_msi_actions PRIVATE -static)
target_link_libraries(olvio_msi_actions PRIVATE msi)

# olvio_sign_commands(VARIABLE FILE): the commands that sign FILE in place, or that
# say it stays unsigned.
function(olvio_sign_commands variable file)
  if(OLVIO_SIGN_PKCS12)
    set(${variable} COMMAND ${CMAKE_COMMAND} -DOSSLSIGNCODE=${OLVIO_OSSLSIGNCODE} -DFILE=${file}
        -DPKCS12=${OLVIO_SIGN_PKCS12} -DPASSWORD_FILE=${OLVIO_SIGN_PASSWORD_FILE}
        -DTIMESTAMP_URL=${OLVIO_SIGN_TIMESTAMP_URL} -P ${CMAKE_SOURCE_DIR}/cmake/windows-sign.cmake PARENT_SCOPE)
  else()
    set(${variable} COMMAND ${CMAKE_COMMAND} -E echo "Not signed (OLVIO_SIGN_PKCS12 is not set): ${file}"
        PARENT_SCOPE)
  endif()
endfunction()
if(NOT OLVIO_SIGN_PKCS12)
  message(STATUS "Windows packages: not signed (no OLVIO_SIGN_PKCS12)")
endif()
set(olvio_sign_inputs "")
if(OLVIO_SIGN_PKCS12)
  set(olvio_sign_inputs "${OLVIO_SIGN_PKCS12}" "${OLVIO_SIGN_PASSWORD_FILE}" "${CMAKE_SOURCE_DIR}/cmake/windows-sign.cmake")
endif()
olvio_sign_commands(olvio_sign_exe "${OLVIO_STAGE}/olvio-garcom.exe")

# The folder is laid anew each time, so nothing of an earlier layout stays in it.
# Beside the installed folder: what only the MSI holds (its icon, its action's DLL
# and the tables msibuild imports, whose Binary rows name files in Binary/).
set(OLVIO_MSI_ICON "${OLVIO_STAGE_ROOT}/olvio-garcom.ico")
set(OLVIO_MSI_TABLES "${OLVIO_STAGE_ROOT}/tabelas")
add_custom_command(
  OUTPUT "${OLVIO_STAGE}/olvio-garcom.exe" "${OLVIO_STAGE}/WebView2Loader.dll" ${olvio_staged}
         "${OLVIO_MSI_ICON}" "${OLVIO_MSI_TABLES}/Binary/OlvioActions.ibd"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${OLVIO_STAGE_ROOT}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${OLVIO_STAGE}/licencas" "${OLVIO_MSI_TABLES}/Binary"
  COMMAND ${OLVIO_WINDOWS_STRIP} -o "${OLVIO_STAGE}/olvio-garcom.exe" $<TARGET_FILE:olvio-garcom>
  ${olvio_sign_exe}
  COMMAND ${CMAKE_COMMAND} -E copy "${olvio_loader}" "${OLVIO_STAGE}/WebView2Loader.dll"
  ${olvio_stage_commands}
  COMMAND ${CMAKE_COMMAND} -E copy "${OLVIO_ICO}" "${OLVIO_MSI_ICON}"
  COMMAND ${OLVIO_WINDOWS_STRIP} -o "${OLVIO_MSI_TABLES}/Binary/OlvioActions.ibd" $<TARGET_FILE:olvio_msi_actions>
  DEPENDS olvio-garcom olvio_msi_actions "${OLVIO_ICO}" "${olvio_loader}" ${olvio_licence_sources} ${olvio_sign_inputs}
  COMMENT "Laying out the Windows package's files in ${OLVIO_STAGE}"
  VERBATIM)
set(OLVIO_STAGED_FILES "${OLVIO_STAGE}/olvio-garcom.exe" "${OLVIO_STAGE}/WebView2Loader.dll" ${olvio_staged})
set(OLVIO_MSI_INPUTS "${OLVIO_MSI_ICON}" "${OLVIO_MSI_TABLES}/Binary/OlvioActions.ibd")
add_custom_target(olvio_windows_stage DEPENDS ${OLVIO_STAGED_FILES})

# wixl cannot say RemoveFile: the rows are added to the database after it. On
# uninstall they remove what the self-update leaves beside the program (its lock, a
# new build it did not get to install, the previous build until the next start),
# which would otherwise keep the folder.
set(olvio_remove_file_rows
  "('UpdateNew', 'Program', 'olvio-garcom.novo.exe', 'INSTALLDIR', 2)"
  "('UpdateOld', 'Program', 'olvio-garcom.exe.old', 'INSTALLDIR', 2)"
  "('UpdateLock', 'Program', 'olvio-garcom.exe.lock', 'INSTALLDIR', 2)")
set(olvio_msibuild_queries "")
foreach(row IN LISTS olvio_remove_file_rows)
  list(APPEND olvio_msibuild_queries -q
       "INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ${row}")
endforeach()

# Nor can it say the rest:
# - the installed-apps entry's InstallLocation (ARPINSTALLLOCATION, set once
#   INSTALLDIR is resolved);
# - on removal, the browser profile WebView2 keeps beside the program
#   (olvio-garcom.exe.WebView2\): the DLL action of msi_actions.cpp adds its tree to
#   RemoveFile once costing has resolved INSTALLDIR, so RemoveFiles takes it away.
#   Not while a newer MSI replaces this one (UPGRADINGPRODUCTCODE): the profile holds
#   the restaurant application's sign-ins.
#   Type 65: a DLL from the Binary table whose failure leaves the profile, never the
#   program.
# - the Start-menu shortcut's AppUserModelID, under which the program shows its
#   toasts (MsiShortcutProperty, Windows Installer 5).
set(olvio_custom_action_rows
  "('OlvioInstallLocation', 51, 'ARPINSTALLLOCATION', '[INSTALLDIR]')"
  "('OlvioProfileRemoval', 65, 'OlvioActions', 'OlvioScheduleProfileRemoval')")
set(olvio_sequence_rows
  "('OlvioInstallLocation', '', 1001)"
  "('OlvioProfileRemoval', 'REMOVE~=\"ALL\" AND NOT UPGRADINGPRODUCTCODE', 1002)")
foreach(row IN LISTS olvio_custom_action_rows)
  list(APPEND olvio_msibuild_queries -q "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ${row}")
endforeach()
foreach(row IN LISTS olvio_sequence_rows)
  list(APPEND olvio_msibuild_queries -q
       "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ${row}")
endforeach()
set(OLVIO_APP_USER_MODEL_ID "Olvio.Garcom")
# Tables as msibuild imports them: columns, their types, the table and its key, rows.
file(WRITE "${CMAKE_BINARY_DIR}/msi-tables/MsiShortcutProperty.idt"
     "MsiShortcutProperty\tShortcut_\tPropertyKey\tPropVariantValue\n"
     "s72\ts72\ts0\ts0\n"
     "MsiShortcutProperty\tMsiShortcutProperty\n"
     "StartMenuAppUserModelId\tStartMenuShortcut\tSystem.AppUserModel.ID\t${OLVIO_APP_USER_MODEL_ID}\n")
file(WRITE "${CMAKE_BINARY_DIR}/msi-tables/Binary.idt"
     "Name\tData\ns72\tv0\nBinary\tName\nOlvioActions\tOlvioActions.ibd\n")

# olvio_windows_msi(OUTPUT VERSION): an MSI of the staged files announcing VERSION.
function(olvio_windows_msi output version)
  olvio_sign_commands(sign_msi "${output}.new")  # last: a signature covers every table
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${output}.new"
    # wixl finds a file's Source only relative to the folder it runs in.
    COMMAND ${CMAKE_COMMAND} -E chdir "${OLVIO_STAGE_ROOT}"
            ${OLVIO_WIXL} -a x64 -D Version=${version} -D Stage=Olvio -D Icon=olvio-garcom.ico
            -o "${output}.new" "${OLVIO_WXS}"
    COMMAND ${OLVIO_MSIBUILD} "${output}.new" ${olvio_msibuild_queries}
    # msibuild reads a table's streams relative to the folder it runs in.
    COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_BINARY_DIR}/msi-tables/MsiShortcutProperty.idt"
            "${CMAKE_BINARY_DIR}/msi-tables/Binary.idt" "${OLVIO_MSI_TABLES}"
    COMMAND ${CMAKE_COMMAND} -E chdir "${OLVIO_MSI_TABLES}"
            ${OLVIO_MSIBUILD} "${output}.new" -i MsiShortcutProperty.idt -i Binary.idt
    ${sign_msi}
    COMMAND ${CMAKE_COMMAND} -E rename "${output}.new" "${output}"
    DEPENDS ${OLVIO_STAGED_FILES} ${OLVIO_MSI_INPUTS} ${olvio_sign_inputs} "${OLVIO_WXS}" "${CMAKE_SOURCE_DIR}/cmake/windows-packaging.cmake"
    COMMENT "Building ${output}"
    VERBATIM)
endfunction()

olvio_windows_msi("${OLVIO_MSI}" "${PROJECT_VERSION}")
# The zip holds the folder itself, so that it unpacks into one folder "Olvio".
add_custom_command(
  OUTPUT "${OLVIO_ZIP}"
  COMMAND ${CMAKE_COMMAND} -E rm -f "${OLVIO_ZIP}"
  COMMAND ${CMAKE_COMMAND} -E chdir "${OLVIO_STAGE_ROOT}" ${CMAKE_COMMAND} -E tar cf "${OLVIO_ZIP}" --format=zip Olvio
  DEPENDS ${OLVIO_STAGED_FILES}
  COMMENT "Building ${OLVIO_ZIP}"
  VERBATIM)
add_custom_target(package DEPENDS "${OLVIO_MSI}" "${OLVIO_ZIP}")

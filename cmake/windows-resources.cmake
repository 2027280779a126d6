# The Windows program's resources (assets/olvio-garcom.rc.in): its manifest, its icon
# and its version. The icon file is drawn at build time by scripts/make-icon from the
# same geometry as the Linux icons. The object library olvio_windows_resources goes
# into the client and into the tests whose window must behave as the client's does
# (the DPI awareness comes from the manifest).
enable_language(RC)

set(OLVIO_ICO "${GENERATED}/assets/olvio-garcom.ico")
set(OLVIO_MANIFEST "${CMAKE_SOURCE_DIR}/assets/olvio-garcom.exe.manifest")
if(PROJECT_VERSION_TWEAK STREQUAL "")
  set(OLVIO_VERSION_TWEAK 0)
else()
  set(OLVIO_VERSION_TWEAK ${PROJECT_VERSION_TWEAK})
endif()
configure_file("${CMAKE_SOURCE_DIR}/assets/olvio-garcom.rc.in" "${GENERATED}/assets/olvio-garcom.rc" @ONLY)

add_custom_command(
  OUTPUT "${OLVIO_ICO}"
  COMMAND ${OLVIO_PYTHON} "${CMAKE_SOURCE_DIR}/scripts/make-icon" --ico "${OLVIO_ICO}"
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make-icon"
  COMMENT "Drawing the Windows icon ${OLVIO_ICO}"
  VERBATIM)
add_custom_target(olvio_windows_icon DEPENDS "${OLVIO_ICO}")

add_library(olvio_windows_resources OBJECT "${GENERATED}/assets/olvio-garcom.rc")
# windres sees none of the files the script names as dependencies.
set_source_files_properties("${GENERATED}/assets/olvio-garcom.rc" PROPERTIES
                            OBJECT_DEPENDS "${OLVIO_ICO};${OLVIO_MANIFEST}")
add_dependencies(olvio_windows_resources olvio_windows_icon)

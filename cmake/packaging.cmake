# Desktop integration and the .deb: `cmake --install` puts the executable, its
# .desktop file, the icons and the AppStream metadata in the standard places under
# the prefix; `cpack` (or the target `package`) builds the Debian package from them.
include(GNUInstallDirs)

# The desktop matches the window to the .desktop file through the program name
# (g_set_prgname in src/platform/linux/ui.cpp), so the file is named after it.
set(OLVIO_DESKTOP_ID olvio-garcom)
set(OLVIO_APPSTREAM_ID br.com.olvio.garcom)
set(OLVIO_ICON_SIZES 16 22 24 32 48 64 128 256)

install(TARGETS olvio-garcom RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${CMAKE_SOURCE_DIR}/assets/${OLVIO_DESKTOP_ID}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")

# CMake takes the date from SOURCE_DATE_EPOCH when it is set, for reproducible packages.
string(TIMESTAMP OLVIO_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(assets/olvio-garcom.metainfo.xml.in
               "${GENERATED}/desktop/${OLVIO_APPSTREAM_ID}.metainfo.xml" @ONLY)
install(FILES "${GENERATED}/desktop/${OLVIO_APPSTREAM_ID}.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

# The icons are drawn at each size from the same shapes as assets/icon.png.
set(icon_files "")
foreach(size IN LISTS OLVIO_ICON_SIZES)
  set(icon "${GENERATED}/icons/${size}x${size}/${OLVIO_DESKTOP_ID}.png")
  add_custom_command(
    OUTPUT "${icon}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${GENERATED}/icons/${size}x${size}"
    COMMAND ${OLVIO_PYTHON} "${CMAKE_SOURCE_DIR}/scripts/make-icon" --size ${size} "${icon}"
    DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make-icon"
    VERBATIM)
  list(APPEND icon_files "${icon}")
  install(FILES "${icon}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
endforeach()
add_custom_target(olvio_icons ALL DEPENDS ${icon_files})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME olvio-garcom)
set(CPACK_PACKAGE_VENDOR Olvio)
set(CPACK_PACKAGE_CONTACT "Olvio <${OLVIO_SUPPORT_CONTACT}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Olvio waiter client: the restaurant's Olvio server in one window")
set(CPACK_PACKAGE_DESCRIPTION "Finds the restaurant's own Olvio server on the local network, trusts it only
through the vendor certification authority and the organisation in its
certificate, and shows the server's web application in one window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://olvio.com.br/garcom")
# Depends: the packages of the shared libraries the stripped executable needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The page's spoken announcements use the first of these that is installed.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "speech-dispatcher | espeak-ng")
include(CPack)

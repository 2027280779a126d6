# Self-update. Included from the top-level CMakeLists.txt after olvio_core exists:
#   include(src/atualizacao/sources.cmake)
#   target_sources(olvio_core PRIVATE ${OLVIO_ATUALIZACAO_SOURCES})
#   target_link_libraries(olvio_core PUBLIC ${OLVIO_ATUALIZACAO_LIBRARIES})
set(OLVIO_ATUALIZACAO_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/installer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update.cpp
  # What the installer asks of the operating system, one file per platform.
  ${CMAKE_CURRENT_LIST_DIR}/linux/installer_os.cpp
)
# The cloud agent (src/tls) and SHA-256 (src/base) bring their own libraries.
set(OLVIO_ATUALIZACAO_LIBRARIES)

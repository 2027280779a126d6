# Self-update. Included from the top-level CMakeLists.txt after olvio_core exists:
#   include(src/atualizacao/sources.cmake)
#   target_sources(olvio_core PRIVATE ${OLVIO_ATUALIZACAO_SOURCES})
#   target_link_libraries(olvio_core PUBLIC ${OLVIO_ATUALIZACAO_LIBRARIES})
set(OLVIO_ATUALIZACAO_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/installer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update.cpp
)
# The cloud agent (src/tls), SHA-256 (src/base) and the OS calls (src/platform) bring their own libraries.
set(OLVIO_ATUALIZACAO_LIBRARIES)

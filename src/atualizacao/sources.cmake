# Self-update. Included from the top-level CMakeLists.txt before olvio_core, whose
# sources and link line take these two lists.
set(OLVIO_ATUALIZACAO_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/installer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update.cpp
)
# The cloud agent (src/tls), SHA-256 (src/base) and the OS calls (src/platform) bring their own libraries.
set(OLVIO_ATUALIZACAO_LIBRARIES)

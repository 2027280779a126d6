# Self-update. Included from the top-level CMakeLists.txt, which makes
# olvio_atualizacao of these sources and links it with these libraries.
set(OLVIO_ATUALIZACAO_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/installer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update.cpp
)
# The version document's reader; the cloud agent (src/tls), SHA-256 (src/base) and
# the OS calls (src/platform) bring their own libraries.
set(OLVIO_ATUALIZACAO_LIBRARIES nlohmann_json::nlohmann_json)

# The restaurant server's TLS trust (the Verifier and the client context built on it),
# the HTTPS agents for the server and the cloud, and the server's request addresses.
# Included from the top-level CMakeLists.txt, which makes olvio_tls of them.
find_package(OpenSSL 3 REQUIRED)
set(OLVIO_TLS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/agent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cloud_agent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/response_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verifier.cpp
)
set(OLVIO_TLS_LIBRARIES OpenSSL::SSL OpenSSL::Crypto CURL::libcurl PkgConfig::BROTLI)

# The restaurant server's TLS trust: the Verifier and the client context built on it.
find_package(OpenSSL 3 REQUIRED)
set(OLVIO_TLS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/verifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_config.cpp
)
set(OLVIO_TLS_LIBRARIES OpenSSL::SSL OpenSSL::Crypto)

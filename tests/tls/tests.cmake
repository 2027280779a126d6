# Verifier and TLS context tests; they need OLVIO_TLS_SOURCES built and OLVIO_TLS_LIBRARIES linked.
set(OLVIO_TLS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/verifier_test.cpp
)

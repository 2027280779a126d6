# Verifier and TLS context tests, in olvio_unit_tests (tests/CMakeLists.txt).
set(OLVIO_TLS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/verifier_test.cpp
)

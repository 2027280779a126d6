# Self-update tests, in olvio_unit_tests (tests/CMakeLists.txt). The Windows build
# names the ones it runs itself (tests/windows.cmake: version_test.cpp and
# update_test.cpp; its own installer_test.cpp).
set(OLVIO_ATUALIZACAO_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/installer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signature_rule_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/version_test.cpp
)

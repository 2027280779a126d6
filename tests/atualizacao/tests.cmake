# Self-update tests. Included from tests/CMakeLists.txt:
#   include(atualizacao/tests.cmake)
#   target_sources(olvio_unit_tests PRIVATE ${OLVIO_ATUALIZACAO_TEST_SOURCES})
set(OLVIO_ATUALIZACAO_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/installer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signature_rule_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/version_test.cpp
)

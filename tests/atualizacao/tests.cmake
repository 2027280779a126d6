# Self-update tests. Included from tests/CMakeLists.txt:
#   include(atualizacao/tests.cmake)
#   target_sources(olvio_unit_tests PRIVATE ${OLVIO_ATUALIZACAO_TEST_SOURCES})
set(OLVIO_ATUALIZACAO_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../support/cloud_simulator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/installer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/version_test.cpp
)
# The cloud simulator runs on Debian's Python, which has python3-cryptography.
get_filename_component(olvio_cloud_server "${CMAKE_CURRENT_LIST_DIR}/../../testbed/cloud_server.py" ABSOLUTE)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../support/cloud_simulator.cpp PROPERTIES COMPILE_DEFINITIONS
  "OLVIO_PYTHON=\"${OLVIO_PYTHON}\";OLVIO_CLOUD_SERVER=\"${olvio_cloud_server}\"")

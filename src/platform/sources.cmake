# The seam. src/platform/*.hpp declare every call that differs between operating
# systems; one folder per platform implements them, chosen here. Its sources.cmake
# defines the two libraries:
#   olvio_platform_os  the OS calls: processes, files, folders, networks, sockets,
#                      random bytes, standard output. No toolkit: the folders above
#                      link it, and the platform-neutral code calls it directly.
#   olvio_platform_ui  window, webview, event-loop waker, dialogs, notifications and
#                      the default handler. Only the executable and the window tests
#                      link it; the neutral code reaches it through the hooks main.cpp
#                      fills in (IpcServices, SaveServices, PromptServices, UiPort).
# Both link only olvio_base below them. Included from the top-level CMakeLists.txt,
# which chose OLVIO_PLATFORM and read that folder's facts.cmake (the platform key,
# speech, the app scheme and host, the replaceable executable, the prompt's text).
if(NOT EXISTS "${CMAKE_CURRENT_LIST_DIR}/${OLVIO_PLATFORM}/sources.cmake")
  message(FATAL_ERROR "No implementation of src/platform for ${CMAKE_SYSTEM_NAME} (src/platform/${OLVIO_PLATFORM}/)")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/${OLVIO_PLATFORM}/sources.cmake)
# What both platforms compile alike, beside their own folder's files.
target_sources(olvio_platform_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/webview_rules.cpp)

# cmake -DPROGRAM=… -DREADELF=… -P no_toolkit.cmake
# Fails when PROGRAM was linked with a toolkit library (GTK, GDK, WebKit and what it
# brings, GIO): olvio_core and the OS calls must link into a program without them,
# so that the UI library stays the only part that needs one.
execute_process(COMMAND "${READELF}" -d "${PROGRAM}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${READELF} -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
if(NOT needed)
  message(FATAL_ERROR "no NEEDED entries in ${PROGRAM}: not a dynamically linked program?")
endif()
set(toolkit)
foreach(entry IN LISTS needed)
  if(entry MATCHES "\\[(lib(gtk|gdk|webkit|javascriptcoregtk|soup|gio)[^]]*)\\]")
    list(APPEND toolkit "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(toolkit)
  message(FATAL_ERROR "${PROGRAM} links ${toolkit}")
endif()
message(STATUS "${PROGRAM}: no toolkit library among its NEEDED entries")

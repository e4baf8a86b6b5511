# Fails when a host source includes a delivery header or Qt Network by a spelling the include
# paths cannot stop: a relative path ("../"), or one that names the delivery layer's folder.
#   cmake -DSOURCES=<file|file...> -P ScanIncludes.cmake
string(REPLACE "|" ";" SOURCES "${SOURCES}")
set(found "")
foreach(source IN LISTS SOURCES)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "\\.\\./|delivery/|QtNetwork|QNetwork|QTcp|QSsl|QUdp|QHostAddress|QLocalSocket")
      string(APPEND found "${source}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Host sources that reach past the layer wall:\n${found}")
endif()
message(STATUS "No host source reaches past the layer wall")

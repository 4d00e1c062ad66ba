# Writes the GResource list of the built web interface (every file under DIST, served below
# /mavol/dist) to OUT, touching OUT only when the list changes. Run with cmake -P.
if(NOT DIST OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DDIST=<frontend/dist> -DOUT=<file.xml> -P resources.cmake")
endif()
if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR
    "The web interface is not built: ${DIST}/index.html is missing. "
    "Run scripts/build-frontend (or make frontend) and build again.")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(FILTER files EXCLUDE REGEX "(^|/)\\.")
list(SORT files)

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/mavol/dist\">\n")
foreach(f IN LISTS files)
  string(REPLACE "&" "&amp;" f "${f}")
  string(REPLACE "<" "&lt;" f "${f}")
  string(REPLACE ">" "&gt;" f "${f}")
  string(APPEND xml "    <file>${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")

set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL xml)
  file(WRITE "${OUT}" "${xml}")
endif()

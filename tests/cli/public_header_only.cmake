# Fails when a source of the host folder DIR includes a project header other
# than engine/kestro.h, engine/kestro.hpp, DIR's own headers and the ones
# ALLOWED names (in quotes or angle brackets): a host reaches the engine
# through its public header alone. ALLOWED is a comma-separated list of
# headers ("platform/console.h") and folders ending in "/" ("hub/"), any
# header directly in which may be included. Used by tests/cli for cli/ and
# by tests/shell for shell/.
#   cmake -DDIR=<folder> [-DALLOWED=<list>] -P public_header_only.cmake
if(NOT DIR OR NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "DIR must name the folder to check")
endif()
get_filename_component(area "${DIR}" NAME)
string(REPLACE "," ";" allowed "${ALLOWED}")

file(GLOB files ${DIR}/*.cpp ${DIR}/*.h)
set(bad "")
foreach(f IN LISTS files)
  file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*" "\\1" header "${line}")
    if(header MATCHES "^([^/]+\\.moc|moc_[^/]+\\.cpp)$")
      set(project_header FALSE)  # written by Qt's moc for this very file
    elseif(line MATCHES "include[ \t]*\"")
      set(project_header TRUE)
    elseif(header MATCHES "^(core|crypto|transport|dedup|platform|engine|hub|shell|ui|tools|cli)/")
      set(project_header TRUE)
    else()
      set(project_header FALSE)
    endif()
    if(NOT project_header OR header MATCHES "^engine/kestro\\.h(pp)?$" OR header MATCHES "^${area}/[^/]+\\.h$")
      continue()
    endif()
    set(permitted FALSE)
    foreach(entry IN LISTS allowed)
      get_filename_component(entry_dir "${header}" DIRECTORY)
      if(header STREQUAL entry OR (entry MATCHES "/$" AND "${entry_dir}/" STREQUAL entry))
        set(permitted TRUE)
      endif()
    endforeach()
    if(NOT permitted)
      list(APPEND bad "${f}: ${header}")
    endif()
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" "\n" bad "${bad}")
  message(FATAL_ERROR "${area}/ includes internal headers:\n${bad}")
endif()
list(LENGTH files n)
message(STATUS "${n} files of ${area}/ include only engine/kestro.h(pp), their own headers and what they may")

# Checks the versions in include/orvak/version.h: its string and number
# against the parts project() took from it, and its SQLite version against
# the amalgamation the engine is built from, so none can disagree.

function(_orvak_define_value file name out)
  file(STRINGS "${file}" line REGEX "^#define ${name} ")
  string(REGEX REPLACE "^#define ${name} +\"?([^\" ]*)\"?.*$" "\\1" value "${line}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

set(_header "${PROJECT_SOURCE_DIR}/include/orvak/version.h")
_orvak_define_value("${_header}" ORVAK_VERSION_STRING _string)
_orvak_define_value("${_header}" ORVAK_VERSION_NUMBER _number)
math(EXPR _expected "${PROJECT_VERSION_MAJOR} * 1000000 + ${PROJECT_VERSION_MINOR} * 1000 + ${PROJECT_VERSION_PATCH}")
if(NOT _string STREQUAL PROJECT_VERSION OR NOT _number STREQUAL _expected)
  message(FATAL_ERROR "orvak: ${_header} gives ORVAK_VERSION_STRING \"${_string}\" and "
                      "ORVAK_VERSION_NUMBER ${_number} for version ${PROJECT_VERSION}")
endif()

foreach(pair "ORVAK_SQLITE_VERSION;SQLITE_VERSION"
             "ORVAK_SQLITE_VERSION_NUMBER;SQLITE_VERSION_NUMBER")
  list(GET pair 0 ours)
  list(GET pair 1 theirs)
  _orvak_define_value("${_header}" ${ours} _ours)
  _orvak_define_value("${ORVAK_SQLITE_DIR}/sqlite3.h" ${theirs} _theirs)
  if(_ours STREQUAL "" OR NOT _ours STREQUAL _theirs)
    message(FATAL_ERROR "orvak: include/orvak/version.h has ${ours} \"${_ours}\" but "
                        "${ORVAK_SQLITE_DIR}/sqlite3.h has ${theirs} \"${_theirs}\"")
  endif()
endforeach()

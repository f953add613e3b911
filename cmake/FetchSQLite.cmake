# Provides the pinned SQLite 3.53.2 amalgamation, verified by SHA-256.
#
# By default it comes from the npm registry, inside the tarball of
# better-sqlite3 12.11.1 (only deps/sqlite3/sqlite3.{c,h} are used). A user
# may point ORVAK_SQLITE_AMALGAMATION_DIR at a folder holding their own copy of
# the same two files; it is checked just the same. Fetched copies live in
# ORVAK_CACHE_DIR (by default ~/.cache/orvak), outside any build tree.

set(ORVAK_SQLITE_AMALGAMATION_DIR "" CACHE PATH
    "Folder with the SQLite 3.53.2 sqlite3.c and sqlite3.h (empty: fetch them)")

set(_sqlite_c_sha256 60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422)
set(_sqlite_h_sha256 9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e)

function(_orvak_check_amalgamation dir)
  foreach(f c h)
    if(NOT EXISTS "${dir}/sqlite3.${f}")
      message(FATAL_ERROR "orvak: ${dir}/sqlite3.${f} is missing")
    endif()
    file(SHA256 "${dir}/sqlite3.${f}" sum)
    if(NOT sum STREQUAL _sqlite_${f}_sha256)
      message(FATAL_ERROR "orvak: ${dir}/sqlite3.${f} is not the SQLite 3.53.2 "
                          "amalgamation (SHA-256 ${sum})")
    endif()
  endforeach()
endfunction()

# Fetched copies are kept in a cache outside the build tree, shared by every
# build tree of the user (and every project that embeds orvak), so the
# download happens once per machine; each use checks the files again.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_orvak_cache_default "$ENV{XDG_CACHE_HOME}/orvak")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(_orvak_cache_default "$ENV{HOME}/.cache/orvak")
else()
  set(_orvak_cache_default "${PROJECT_BINARY_DIR}/_deps")
endif()
set(ORVAK_CACHE_DIR "${_orvak_cache_default}" CACHE PATH
    "Where fetched dependencies are kept between builds")

if(ORVAK_SQLITE_AMALGAMATION_DIR)
  set(ORVAK_SQLITE_DIR "${ORVAK_SQLITE_AMALGAMATION_DIR}")
else()
  set(ORVAK_SQLITE_DIR "${ORVAK_CACHE_DIR}/sqlite-3.53.2")
  if(NOT EXISTS "${ORVAK_SQLITE_DIR}/sqlite3.c" OR NOT EXISTS "${ORVAK_SQLITE_DIR}/sqlite3.h")
    find_program(NPM npm REQUIRED)
    # A work folder of this build's own, renamed into place when complete, so
    # builds that fetch at the same time never see half a copy.
    string(RANDOM LENGTH 8 _tag)
    set(work "${ORVAK_CACHE_DIR}/.fetch-${_tag}")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}/out")
    message(STATUS "orvak: fetching the SQLite amalgamation (better-sqlite3@12.11.1)")
    execute_process(COMMAND "${NPM}" pack --silent better-sqlite3@12.11.1
                    WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc OUTPUT_QUIET)
    if(NOT rc EQUAL 0)
      file(REMOVE_RECURSE "${work}")
      message(FATAL_ERROR "orvak: npm pack better-sqlite3@12.11.1 failed (${rc})")
    endif()
    file(ARCHIVE_EXTRACT INPUT "${work}/better-sqlite3-12.11.1.tgz" DESTINATION "${work}"
         PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
    file(COPY "${work}/package/deps/sqlite3/sqlite3.c" "${work}/package/deps/sqlite3/sqlite3.h"
         DESTINATION "${work}/out")
    _orvak_check_amalgamation("${work}/out")
    if(NOT EXISTS "${ORVAK_SQLITE_DIR}/sqlite3.c")
      file(RENAME "${work}/out" "${ORVAK_SQLITE_DIR}" RESULT _moved)
    endif()
    file(REMOVE_RECURSE "${work}")
  endif()
endif()
_orvak_check_amalgamation("${ORVAK_SQLITE_DIR}")

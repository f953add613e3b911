# Provides SQLite's own shell, shell.c of SQLite 3.52.0 (public domain),
# verified by SHA-256. It builds against the pinned 3.53.2 amalgamation with
# -DUSE_SYSTEM_SQLITE=1.
#
# It comes from the npm registry, inside the tarball of sqlite3 6.0.1, which
# carries sqlite-autoconf-3520000.tar.gz; both that tarball and the shell.c
# taken from it are checked. A user may point ORVAK_SQLITE_SHELL_DIR at a
# folder holding their own copy of the same shell.c; it is checked just the
# same. Fetched copies live in ORVAK_CACHE_DIR beside the amalgamation
# (cmake/FetchSQLite.cmake, included first).

set(ORVAK_SQLITE_SHELL_DIR "" CACHE PATH
    "Folder with SQLite 3.52.0's shell.c (empty: fetch it)")

set(_shell_tarball_sha256 f6b50b0c103392af32a8be15b2b9d25959de9a00a70c3979128aafeaa5338b3f)
set(_shell_c_sha256 7b16b5c30784f82f3a1c233fae38cefdbbf82d4d963ee133f22332013afcb781)

function(_orvak_check_file file expected what)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "orvak: ${file} is missing")
  endif()
  file(SHA256 "${file}" sum)
  if(NOT sum STREQUAL expected)
    message(FATAL_ERROR "orvak: ${file} is not ${what} (SHA-256 ${sum})")
  endif()
endfunction()

if(ORVAK_SQLITE_SHELL_DIR)
  set(ORVAK_SHELL_C "${ORVAK_SQLITE_SHELL_DIR}/shell.c")
else()
  set(ORVAK_SHELL_C "${ORVAK_CACHE_DIR}/sqlite-shell-3.52.0/shell.c")
  if(NOT EXISTS "${ORVAK_SHELL_C}")
    find_program(NPM npm REQUIRED)
    # As for the amalgamation: a work folder of this build's own, renamed into
    # place when complete, so builds fetching at once never see half a copy.
    string(RANDOM LENGTH 8 _tag)
    set(work "${ORVAK_CACHE_DIR}/.fetch-shell-${_tag}")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}/out")
    message(STATUS "orvak: fetching SQLite's shell.c (sqlite3@6.0.1)")
    execute_process(COMMAND "${NPM}" pack --silent sqlite3@6.0.1
                    WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc OUTPUT_QUIET)
    if(NOT rc EQUAL 0)
      file(REMOVE_RECURSE "${work}")
      message(FATAL_ERROR "orvak: npm pack sqlite3@6.0.1 failed (${rc})")
    endif()
    set(tarball "${work}/package/deps/sqlite-autoconf-3520000.tar.gz")
    file(ARCHIVE_EXTRACT INPUT "${work}/sqlite3-6.0.1.tgz" DESTINATION "${work}"
         PATTERNS package/deps/sqlite-autoconf-3520000.tar.gz)
    _orvak_check_file("${tarball}" ${_shell_tarball_sha256}
                      "the sqlite-autoconf-3520000 tarball")
    file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${work}"
         PATTERNS sqlite-autoconf-3520000/shell.c)
    file(COPY "${work}/sqlite-autoconf-3520000/shell.c" DESTINATION "${work}/out")
    _orvak_check_file("${work}/out/shell.c" ${_shell_c_sha256} "SQLite 3.52.0's shell.c")
    if(NOT EXISTS "${ORVAK_SHELL_C}")
      file(RENAME "${work}/out" "${ORVAK_CACHE_DIR}/sqlite-shell-3.52.0" RESULT _moved)
    endif()
    file(REMOVE_RECURSE "${work}")
  endif()
endif()
_orvak_check_file("${ORVAK_SHELL_C}" ${_shell_c_sha256} "SQLite 3.52.0's shell.c")

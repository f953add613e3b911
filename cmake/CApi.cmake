# SQLite's C API on orvak (src/capi/, the layer orvak_capi):
#   orvak_sqlite3 (orvak::sqlite3)  the library, static or shared like orvak;
#                                   a static one links orvak, a shared one
#                                   holds it and exports sqlite3_* alone
#   build/sqlite3-compat/           libsqlite3.so.0, SONAME libsqlite3.so.0,
#                                   exporting SQLite's names unversioned, as
#                                   Debian's libsqlite3 does: programs built
#                                   for the system's SQLite run on orvak
# The header is SQLite's own sqlite3.h of the pinned amalgamation, as
# orvak/sqlite3.h.
include(${PROJECT_SOURCE_DIR}/cmake/EnginePic.cmake)

set(ORVAK_CAPI_INCLUDE ${PROJECT_BINARY_DIR}/capi/include)
configure_file(${ORVAK_SQLITE_DIR}/sqlite3.h ${ORVAK_CAPI_INCLUDE}/orvak/sqlite3.h COPYONLY)
target_include_directories(orvak_capi SYSTEM PRIVATE ${ORVAK_CAPI_INCLUDE})
# The layer is hidden like the others, but for SQLite's API.
target_compile_definitions(orvak_capi PRIVATE
                           "SQLITE_API=__attribute__((visibility(\"default\")))")

# The functions that need no engine (printf, sqlite3_str, pattern matching,
# keywords, completeness, error texts) are SQLite's own code, compiled
# natively: native.c includes the amalgamation and names its entry points
# orvak_native_*. Only the sections reachable from those are kept, every
# other symbol is made local, and capi_native_check.cmake fails the build
# when the object holds any part of SQLite that prepares or runs SQL.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/capi/native.c _orvak_native_lines
     REGEX "orvak_native_[a-z0-9_]+\\(")
set(_orvak_native_names "")
foreach(line IN LISTS _orvak_native_lines)
  if(NOT line MATCHES "^ " AND line MATCHES "(orvak_native_[a-z0-9_]+)\\(")
    list(APPEND _orvak_native_names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _orvak_native_names)
list(TRANSFORM _orvak_native_names PREPEND "-u" OUTPUT_VARIABLE _orvak_native_roots)
add_library(orvak_capi_native_full OBJECT ${PROJECT_SOURCE_DIR}/src/capi/native.c)
target_include_directories(orvak_capi_native_full SYSTEM PRIVATE ${ORVAK_SQLITE_DIR})
target_compile_options(orvak_capi_native_full PRIVATE -O2 -w -ffunction-sections -fdata-sections)
set_target_properties(orvak_capi_native_full PROPERTIES POSITION_INDEPENDENT_CODE ON)
set(ORVAK_CAPI_NATIVE ${PROJECT_BINARY_DIR}/capi/capi_native.o)
add_custom_command(
  OUTPUT ${ORVAK_CAPI_NATIVE}
  COMMAND ${CMAKE_LINKER} -r --gc-sections ${_orvak_native_roots}
          $<TARGET_OBJECTS:orvak_capi_native_full> -o ${ORVAK_CAPI_NATIVE}.kept
  COMMAND ${CMAKE_OBJCOPY} -w --keep-global-symbol=orvak_native_* ${ORVAK_CAPI_NATIVE}.kept
          ${ORVAK_CAPI_NATIVE}
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJECT=${ORVAK_CAPI_NATIVE}
          -P ${PROJECT_SOURCE_DIR}/cmake/capi_native_check.cmake
  DEPENDS orvak_capi_native_full $<TARGET_OBJECTS:orvak_capi_native_full>
          ${PROJECT_SOURCE_DIR}/cmake/capi_native_check.cmake
  COMMENT "Keeping SQLite's native printf, string and keyword code, and nothing of SQL"
  VERBATIM COMMAND_EXPAND_LISTS)
set_source_files_properties(${ORVAK_CAPI_NATIVE} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)

# orvak_capi_library(target STATIC|SHARED): the C API's objects; a shared one
# also holds orvak's (position independent) and exports sqlite3_* alone.
set(ORVAK_CAPI_EXPORTS ${PROJECT_SOURCE_DIR}/src/capi/sqlite3.map)
function(orvak_capi_library target kind)
  if(kind STREQUAL "SHARED")
    add_library(${target} SHARED $<TARGET_OBJECTS:orvak_capi> ${ORVAK_CAPI_NATIVE}
                ${ORVAK_INSTALL_OBJECTS})
    target_link_libraries(${target} PRIVATE OpenSSL::Crypto Threads::Threads)
    target_link_options(${target} PRIVATE -Wl,--version-script=${ORVAK_CAPI_EXPORTS})
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${ORVAK_CAPI_EXPORTS})
  else()
    add_library(${target} STATIC $<TARGET_OBJECTS:orvak_capi> ${ORVAK_CAPI_NATIVE})
  endif()
  target_include_directories(${target} SYSTEM PUBLIC $<BUILD_INTERFACE:${ORVAK_CAPI_INCLUDE}>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  orvak_host_target(${target})
endfunction()

if(BUILD_SHARED_LIBS)
  orvak_capi_library(orvak_sqlite3 SHARED)
else()
  orvak_capi_library(orvak_sqlite3 STATIC)
  target_link_libraries(orvak_sqlite3 PUBLIC orvak)
endif()
add_library(orvak::sqlite3 ALIAS orvak_sqlite3)
set_target_properties(orvak_sqlite3 PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
  EXPORT_NAME sqlite3)

# The drop-in libsqlite3.so.0.
orvak_capi_library(orvak_sqlite3_compat SHARED)
set_target_properties(orvak_sqlite3_compat PROPERTIES
  OUTPUT_NAME sqlite3
  SOVERSION 0
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/sqlite3-compat)

# The C API's tests (src/capi/*_test.cc, tests/capi_*_test.cc) link it;
# their transcript runs on the native amalgamation too, in a program of its
# own (its sqlite3_* names are the C API's), and the shell's test runs
# Debian's sqlite3 over the compat folder.
function(orvak_capi_tests)
  add_executable(capi_native_probe ${PROJECT_SOURCE_DIR}/tests/capi_native_probe.cc)
  target_link_libraries(capi_native_probe PRIVATE sqlite3_native)
  orvak_host_target(capi_native_probe)
  get_property(_targets DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
  foreach(test IN LISTS _targets)
    if(test MATCHES "^(src_capi_.*|tests_capi_.*)_test$")
      target_link_libraries(${test} PRIVATE orvak_sqlite3)
      target_include_directories(${test} SYSTEM PRIVATE ${ORVAK_CAPI_INCLUDE}
                                 ${ORVAK_CAPI_INCLUDE}/orvak)
      target_include_directories(${test} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
      target_compile_definitions(${test} PRIVATE
        ORVAK_CAPI_NATIVE_PROBE="$<TARGET_FILE:capi_native_probe>"
        ORVAK_SQLITE3_COMPAT="${PROJECT_BINARY_DIR}/sqlite3-compat"
        ORVAK_SQLITE_DIR="${ORVAK_SQLITE_DIR}")
      add_dependencies(${test} orvak_sqlite3_compat capi_native_probe)
    endif()
  endforeach()
endfunction()

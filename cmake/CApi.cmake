# SQLite's C API on orvak (src/capi/, the layer orvak_capi):
#   orvak_sqlite3 (orvak::sqlite3)  the library, static or shared like orvak;
#                                   a static one links orvak, a shared one
#                                   holds it and exports sqlite3_* alone
#   build/sqlite3-compat/           libsqlite3.so.0, SONAME libsqlite3.so.0,
#                                   exporting SQLite's names unversioned, as
#                                   Debian's libsqlite3 does: programs built
#                                   for the system's SQLite run on orvak;
#                                   with the sealed VFS as "sealed" when
#                                   ORVAK_SEALED_KEYFILE names a key file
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
# Its entry points are read here: a change of native.c configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/capi/native.c)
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
# Its programs cannot register the sealed VFS: it registers "sealed" itself
# when ORVAK_SEALED_KEYFILE names a key file (src/capi_compat/).
target_sources(orvak_sqlite3_compat PRIVATE
               ${PROJECT_SOURCE_DIR}/src/capi_compat/sealed_keyfile.cc)
target_include_directories(orvak_sqlite3_compat PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(orvak_sqlite3_compat PRIVATE ${ORVAK_HIDDEN_FLAGS})
# An embedding project builds it only when asked for.
if(NOT PROJECT_IS_TOP_LEVEL)
  set_target_properties(orvak_sqlite3_compat PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

# The C API's tests (src/capi/*_test.cc, tests/capi_*_test.cc) link it;
# their transcript runs on the native amalgamation too, in a program of its
# own (its sqlite3_* names are the C API's), and the shell's test runs
# Debian's sqlite3 over the compat folder.
# A sanitized libsqlite3.so.0 runs in an uninstrumented program (Debian's
# shell) with the sanitizers' runtimes preloaded.
set(ORVAK_CAPI_PRELOAD "")
foreach(san IN ITEMS address undefined thread)
  if(ORVAK_SANITIZE MATCHES "${san}")
    set(_lib ${san})
    if(san STREQUAL "address")
      set(_lib asan)
    elseif(san STREQUAL "undefined")
      set(_lib ubsan)
    else()
      set(_lib tsan)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${_lib}.so
                    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND ORVAK_CAPI_PRELOAD "${_path}")
  endif()
endforeach()
list(JOIN ORVAK_CAPI_PRELOAD ":" ORVAK_CAPI_PRELOAD)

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
        ORVAK_SANITIZER_PRELOAD="${ORVAK_CAPI_PRELOAD}"
        ORVAK_SQLITE_DIR="${ORVAK_SQLITE_DIR}")
      add_dependencies(${test} orvak_sqlite3_compat capi_native_probe)
    endif()
  endforeach()
endfunction()

# bench/capi_bench.cc: the C API against orvak's C++ API and, through the
# same source built as capi_bench_native, native SQLite.
function(orvak_capi_bench)
  add_executable(capi_bench_native ${PROJECT_SOURCE_DIR}/bench/capi_bench.cc)
  target_compile_definitions(capi_bench_native PRIVATE ORVAK_CAPI_BENCH_NATIVE)
  target_link_libraries(capi_bench_native PRIVATE sqlite3_native)
  orvak_host_target(capi_bench_native)
  add_executable(capi_bench ${PROJECT_SOURCE_DIR}/bench/capi_bench.cc)
  target_link_libraries(capi_bench PRIVATE orvak_sqlite3 orvak orvakvfs_bench_workload)
  target_include_directories(capi_bench PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_include_directories(capi_bench SYSTEM PRIVATE ${ORVAK_CAPI_INCLUDE}/orvak)
  target_compile_definitions(capi_bench PRIVATE
                             ORVAK_CAPI_BENCH_NATIVE_RUNNER="$<TARGET_FILE:capi_bench_native>")
  add_dependencies(capi_bench capi_bench_native)
  orvak_host_target(capi_bench)
  # bench/capi_func_bench.cc: user functions through the C API against the
  # same through the C++ API (func_bench has native SQLite's).
  add_executable(capi_func_bench ${PROJECT_SOURCE_DIR}/bench/capi_func_bench.cc)
  target_link_libraries(capi_func_bench PRIVATE orvak_sqlite3 orvak orvakvfs_bench_workload)
  target_include_directories(capi_func_bench PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_include_directories(capi_func_bench SYSTEM PRIVATE ${ORVAK_CAPI_INCLUDE}/orvak)
  orvak_host_target(capi_func_bench)
endfunction()

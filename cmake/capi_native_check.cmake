# Fails when the C API's native object (cmake/CApi.cmake) holds any part of
# SQLite that parses, prepares or runs SQL, or opens a database: SQL runs
# only in the connections' engines. It may export only orvak_native_*.
#   cmake -DNM=nm -DOBJECT=capi_native.o -P capi_native_check.cmake
execute_process(COMMAND ${NM} ${OBJECT} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "capi native check: ${NM} ${OBJECT} failed")
endif()
foreach(forbidden sqlite3VdbeExec sqlite3RunParser sqlite3Prepare sqlite3LockAndPrepare
        sqlite3_prepare_v2 sqlite3_prepare_v3 sqlite3_step sqlite3_exec sqlite3BtreeOpen
        sqlite3PagerOpen sqlite3_open_v2 openDatabase sqlite3_initialize sqlite3OsOpen)
  if(symbols MATCHES "[ \n]${forbidden}\n")
    message(FATAL_ERROR "capi native check: ${OBJECT} holds ${forbidden}")
  endif()
endforeach()
string(REGEX MATCHALL "[0-9a-f ]+ [A-TV-Z] [^\n]+" globals "${symbols}")
foreach(line IN LISTS globals)
  if(NOT line MATCHES " orvak_native_[a-z0-9_]+$")
    message(FATAL_ERROR "capi native check: ${OBJECT} exports more than orvak_native_*: ${line}")
  endif()
endforeach()

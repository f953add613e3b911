# Builds the hosted engine: SQLite and our C glue compiled by clang for
# wasm32-wasi, linked by wasm-ld as a reactor that imports its memory and every
# host_* callback from "env", translated to C by wasm2c and compiled natively
# into orvak_engine. Each step reruns only when its own inputs change.

find_program(ORVAK_WASM_CC NAMES clang-16 REQUIRED)
find_program(ORVAK_WASM2C NAMES wasm2c REQUIRED)
set(ORVAK_WASI_SYSROOT "/usr" CACHE PATH "Sysroot holding wasi-libc (include/wasm32-wasi, lib/wasm32-wasi)")

# SQLite's compile options; README.md gives the reason for each.
set(ORVAK_SQLITE_OPTIONS
  -DSQLITE_OS_OTHER=1
  -DSQLITE_THREADSAFE=0
  -DSQLITE_OMIT_AUTOINIT
  -DSQLITE_USE_URI=1
  -DSQLITE_MAX_MMAP_SIZE=0
  -DSQLITE_OMIT_LOAD_EXTENSION
  -DSQLITE_OMIT_SHARED_CACHE
  -DSQLITE_OMIT_DEPRECATED
  -DSQLITE_ENABLE_FTS5
  -DSQLITE_ENABLE_RTREE
  -DSQLITE_ENABLE_GEOPOLY
  -DSQLITE_ENABLE_MATH_FUNCTIONS
  -DSQLITE_ENABLE_PREUPDATE_HOOK
  -DSQLITE_ENABLE_BATCH_ATOMIC_WRITE
  -DSQLITE_ENABLE_COLUMN_METADATA
  -DSQLITE_ENABLE_DBSTAT_VTAB
  -DSQLITE_ENABLE_STAT4
  -DSQLITE_ENABLE_NORMALIZE
  -DSQLITE_ENABLE_API_ARMOR
  -DSQLITE_SOUNDEX)

# The engine's C glue: one file a topic.
set(ORVAK_GLUE_DIR "${PROJECT_SOURCE_DIR}/src/engine/glue")
file(GLOB ORVAK_GLUE_SOURCES CONFIGURE_DEPENDS ${ORVAK_GLUE_DIR}/glue_*.c)

set(gen "${PROJECT_BINARY_DIR}/engine")
file(MAKE_DIRECTORY "${gen}" "${gen}/new")
set(wasm_cflags --target=wasm32-wasi --sysroot=${ORVAK_WASI_SYSROOT}
    -isystem ${ORVAK_WASI_SYSROOT}/include/wasm32-wasi
    -O2 -g0 -mbulk-memory -mmutable-globals -msign-ext -mnontrapping-fptoint
    -fno-stack-protector ${ORVAK_SQLITE_OPTIONS})

add_custom_command(
  OUTPUT "${gen}/sqlite3.c"
  COMMAND ${CMAKE_COMMAND} -DIN=${ORVAK_SQLITE_DIR}/sqlite3.c -DOUT=${gen}/sqlite3.c
          -P ${PROJECT_SOURCE_DIR}/cmake/patch_sqlite.cmake
  DEPENDS "${ORVAK_SQLITE_DIR}/sqlite3.c" "${PROJECT_SOURCE_DIR}/cmake/patch_sqlite.cmake"
  COMMENT "Patching the SQLite amalgamation for the engine host")

add_custom_command(
  OUTPUT "${gen}/sqlite3.o"
  COMMAND ${ORVAK_WASM_CC} ${wasm_cflags} -I${ORVAK_SQLITE_DIR} -c ${gen}/sqlite3.c -o ${gen}/sqlite3.o
  DEPENDS "${gen}/sqlite3.c" "${PROJECT_SOURCE_DIR}/cmake/Engine.cmake"
  COMMENT "Compiling SQLite for wasm32" VERBATIM)

set(wasm_objects "${gen}/sqlite3.o")
foreach(src ${ORVAK_GLUE_SOURCES})
  get_filename_component(name "${src}" NAME_WE)
  add_custom_command(
    OUTPUT "${gen}/${name}.o"
    COMMAND ${ORVAK_WASM_CC} ${wasm_cflags} -Wall -Wextra -Werror -I${ORVAK_SQLITE_DIR}
            -I${ORVAK_GLUE_DIR} -c ${src} -o ${gen}/${name}.o
    DEPENDS "${src}" "${ORVAK_GLUE_DIR}/glue.h" "${PROJECT_SOURCE_DIR}/cmake/Engine.cmake"
    COMMENT "Compiling ${name}.c for wasm32" VERBATIM)
  list(APPEND wasm_objects "${gen}/${name}.o")
endforeach()

# Every function that sqlite3.h declares is exported when defined; the glue
# exports its own entry points by attribute.
add_custom_command(
  OUTPUT "${gen}/exports.txt"
  COMMAND ${CMAKE_COMMAND} -DIN=${ORVAK_SQLITE_DIR}/sqlite3.h -DOUT=${gen}/exports.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/engine_exports.cmake
  DEPENDS "${ORVAK_SQLITE_DIR}/sqlite3.h" "${PROJECT_SOURCE_DIR}/cmake/engine_exports.cmake")

# Memory layout: the shadow stack first (so an overflow runs below address 0
# and traps), then data, then the heap. The module's minimum of 5 pages is the
# size the host gives a new instance; its maximum is wasm32's 65536.
# The link takes no -O: with one, clang runs binaryen's wasm-opt on the module
# whenever that is on the PATH, which strips the names the steps below rely on
# and, measured, makes sqlite3_step execute 1.2% more instructions.
add_custom_command(
  OUTPUT "${gen}/engine.wasm"
  COMMAND ${ORVAK_WASM_CC} --target=wasm32-wasi --sysroot=${ORVAK_WASI_SYSROOT}
          -mexec-model=reactor
          ${wasm_objects} -o ${gen}/engine.wasm
          -Wl,--import-memory -Wl,--stack-first -Wl,-z,stack-size=131072
          -Wl,--initial-memory=327680 -Wl,--max-memory=4294967296
          -Wl,@${gen}/exports.txt
  DEPENDS ${wasm_objects} "${gen}/exports.txt"
  COMMENT "Linking engine.wasm" VERBATIM)

add_custom_command(
  OUTPUT "${gen}/engine.c" "${gen}/engine.h" "${gen}/engine_limits.h"
  COMMAND ${ORVAK_WASM2C} --module-name=engine ${gen}/engine.wasm -o ${gen}/new/engine.c
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/engine_base.sh ${gen}/new/engine.c ${gen}/new/engine_limits.h
          > ${gen}/new/engine.based.c
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${gen}/new/engine.based.c ${gen}/engine.c
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${gen}/new/engine_limits.h ${gen}/engine_limits.h
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${gen}/new/engine.h ${gen}/engine.h
  DEPENDS "${gen}/engine.wasm" "${PROJECT_SOURCE_DIR}/cmake/engine_base.sh"
  COMMENT "Translating engine.wasm to C")

# On x86-64 the engine is compiled twice from engine.c: plain, and with every
# memory access relative to the GS segment and no instance parameter
# (memory_access.h, engine_segment.sh), under names of its own; the host picks
# one at start-up. Elsewhere only the plain form exists.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_custom_command(
    OUTPUT "${gen}/engine_gs.h" "${gen}/engine_gs.c"
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/engine_segment.sh ${gen}/engine.h ${gen}/engine.c
            ${gen}/engine_gs.h ${gen}/engine_gs.c
    DEPENDS "${gen}/engine.h" "${gen}/engine.c" "${PROJECT_SOURCE_DIR}/cmake/engine_segment.sh"
    COMMENT "Making the segment form of the engine")
  set(engine_sources "${gen}/engine.c" "${gen}/engine_gs.c")
else()
  file(CONFIGURE OUTPUT "${gen}/engine_gs.h" CONTENT "/* No segment form on this target. */\n")
  set(engine_sources "${gen}/engine.c")
endif()

# engine.c is one C unit of some 650,000 lines: cmake/engine_split.sh cuts it
# into pieces that compile in parallel, in each form; ninja starts them in
# this order, both forms of a piece together.
set(ORVAK_ENGINE_PIECES 8 CACHE STRING "Pieces the translated engine compiles in, in each form")
if(NOT ORVAK_ENGINE_PIECES MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "ORVAK_ENGINE_PIECES must be a positive number, not '${ORVAK_ENGINE_PIECES}'")
endif()
set(split "${gen}/split")
set(segment_form FALSE)
if(engine_sources MATCHES "engine_gs.c")
  set(segment_form TRUE)
endif()
set(plain_pieces "${split}/engine_split.h")
set(gs_pieces "${split}/engine_gs_split.h")
set(pieces)
math(EXPR last "${ORVAK_ENGINE_PIECES} - 1")
foreach(k RANGE ${last})
  list(APPEND plain_pieces "${split}/engine_${k}.c")
  list(APPEND gs_pieces "${split}/engine_gs_${k}.c")
  list(APPEND pieces "${split}/engine_${k}.c")
  if(segment_form)
    list(APPEND pieces "${split}/engine_gs_${k}.c")
  endif()
endforeach()
list(APPEND plain_pieces "${split}/engine_module.c")
list(APPEND gs_pieces "${split}/engine_gs_module.c")
list(APPEND pieces "${split}/engine_module.c")
add_custom_command(
  OUTPUT ${plain_pieces}
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/engine_split.sh ${gen}/engine.c ${ORVAK_ENGINE_PIECES} ${split}
  DEPENDS "${gen}/engine.c" "${PROJECT_SOURCE_DIR}/cmake/engine_split.sh"
  COMMENT "Cutting the translated engine into ${ORVAK_ENGINE_PIECES} pieces")
if(segment_form)
  add_custom_command(
    OUTPUT ${gs_pieces}
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/engine_split.sh --segment ${gen}/engine_gs.c
            ${ORVAK_ENGINE_PIECES} ${split}
    DEPENDS "${gen}/engine_gs.c" "${PROJECT_SOURCE_DIR}/cmake/engine_split.sh"
    COMMENT "Cutting the segment form into ${ORVAK_ENGINE_PIECES} pieces")
  list(APPEND pieces "${split}/engine_gs_module.c" "${split}/engine_gs_split.h")
  # The module piece holds the one definition of the thread's engine state.
  set_source_files_properties("${split}/engine_gs_module.c" PROPERTIES
                              COMPILE_DEFINITIONS ORVAK_DEFINE_SEGMENT_STATE)
endif()
set(engine_sources ${pieces} "${split}/engine_split.h")

# The translated engine builds with its own flags and never with -Werror.
# wasm2c's conformance flags keep floating point and tail calls as WebAssembly
# defines them.
set(ORVAK_ENGINE_FLAGS -O2 -w -fno-optimize-sibling-calls -frounding-math -fsignaling-nans)
add_library(orvak_engine OBJECT ${engine_sources})
target_include_directories(orvak_engine PUBLIC "${gen}"
                           PRIVATE "${PROJECT_SOURCE_DIR}/src/engine")
target_compile_options(orvak_engine PRIVATE ${ORVAK_ENGINE_FLAGS})
set_target_properties(orvak_engine PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The segment form keeps its current instance in thread-local variables:
# local-exec for executables, initial-exec where the library may end up in a
# shared object (memory_access.h).
if(BUILD_SHARED_LIBS OR CMAKE_POSITION_INDEPENDENT_CODE)
  target_compile_definitions(orvak_engine PRIVATE ORVAK_TLS_MODEL="initial-exec")
endif()
# The generated sources and headers alone, for the code that includes
# engine.h: it need not wait for the engine's objects (which, built with a
# profile, wait for a training program made of that code).
add_custom_target(orvak_engine_sources DEPENDS ${engine_sources} "${gen}/engine.h" "${gen}/engine_gs.h")

# Profile-guided optimisation of the translated engine (GCC): a twin of
# orvak_engine built with -fprofile-generate links into
# cmake/engine_training.cc, which runs a fixed workload once in each engine
# form; orvak_engine then compiles with -fprofile-use (README.md gives the
# figures). The twin compiles wrappers that include the pieces, so that only
# orvak_engine's objects wait for the profile. A piece and its wrapper
# compile under one dump name (-dumpdir, -dumpbase): GCC names the profile
# after it and mixes it into the ids of static functions, by which the
# profile of an indirect call names its targets. cmake/engine_profile.sh
# checks that every piece got its profile and hands them on.
if(CMAKE_C_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_CROSSCOMPILING AND NOT ORVAK_SANITIZE)
  set(_orvak_pgo_default ON)
else()
  set(_orvak_pgo_default OFF)
endif()
option(ORVAK_ENGINE_PGO "Optimise the translated engine with a profile of a training run (GCC)"
       ${_orvak_pgo_default})
if(ORVAK_ENGINE_PGO)
  if(NOT CMAKE_C_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "ORVAK_ENGINE_PGO needs GCC as the C compiler, not ${CMAKE_C_COMPILER_ID}: "
                        "configure with -DORVAK_ENGINE_PGO=OFF")
  endif()
  if(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "ORVAK_ENGINE_PGO runs a training program on the build machine, which a "
                        "cross build cannot: configure with -DORVAK_ENGINE_PGO=OFF")
  endif()
  set(pgo "${gen}/pgo")
  file(MAKE_DIRECTORY "${pgo}/base")
  set(pgo_units)
  set(pgo_wrappers)
  foreach(piece ${pieces})
    if(piece MATCHES "\\.c$")
      get_filename_component(unit "${piece}" NAME_WE)
      list(APPEND pgo_units ${unit})
      set(wrapper "${pgo}/train/${unit}.c")
      file(CONFIGURE OUTPUT "${wrapper}" CONTENT "#include \"${piece}\"\n")
      list(APPEND pgo_wrappers "${wrapper}")
      set_source_files_properties("${piece}" "${wrapper}" PROPERTIES
                                  COMPILE_OPTIONS "-dumpdir;${pgo}/base/;-dumpbase;${unit}.c")
    endif()
  endforeach()
  if(segment_form)
    set_source_files_properties("${pgo}/train/engine_gs_module.c" PROPERTIES
                                COMPILE_DEFINITIONS ORVAK_DEFINE_SEGMENT_STATE)
    set(pgo_forms "plain segment")
  else()
    set(pgo_forms "plain")
  endif()
  # The twin takes every flag of orvak_engine, also those added after this
  # file (the hidden visibility of CMakeLists.txt), so both compile the same
  # code; the profile must match it function by function.
  add_library(orvak_engine_training_objects OBJECT ${pgo_wrappers})
  target_include_directories(orvak_engine_training_objects PRIVATE
                             $<TARGET_PROPERTY:orvak_engine,INCLUDE_DIRECTORIES>)
  target_compile_definitions(orvak_engine_training_objects PRIVATE
                             $<TARGET_PROPERTY:orvak_engine,COMPILE_DEFINITIONS>)
  target_compile_options(orvak_engine_training_objects PRIVATE
                         $<FILTER:$<TARGET_PROPERTY:orvak_engine,COMPILE_OPTIONS>,EXCLUDE,^-fprofile->
                         -fprofile-generate=${pgo}/raw -fprofile-update=single)
  set_target_properties(orvak_engine_training_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  add_dependencies(orvak_engine_training_objects orvak_engine_sources)
  # The training program links the library's layers (known once
  # CMakeLists.txt has made them all) with the twin.
  function(orvak_engine_training_program)
    get_property(layers GLOBAL PROPERTY ORVAK_LAYERS)
    set(objects)
    foreach(layer ${layers})
      list(APPEND objects $<TARGET_OBJECTS:${layer}>)
    endforeach()
    add_executable(orvak_engine_training "${PROJECT_SOURCE_DIR}/cmake/engine_training.cc"
                   ${objects} $<TARGET_OBJECTS:orvak_engine_training_objects>)
    target_include_directories(orvak_engine_training PRIVATE "${PROJECT_SOURCE_DIR}/include")
    target_link_libraries(orvak_engine_training PRIVATE OpenSSL::Crypto Threads::Threads)
    target_link_options(orvak_engine_training PRIVATE -fprofile-generate)
    orvak_host_target(orvak_engine_training)
  endfunction()
  cmake_language(DEFER CALL orvak_engine_training_program)
  string(JOIN " " pgo_inputs ${pieces} "${PROJECT_SOURCE_DIR}/src/engine/memory_access.h"
              "${PROJECT_SOURCE_DIR}/cmake/engine_training.cc")
  add_custom_command(
    OUTPUT "${pgo}/profile.txt"
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/engine_profile.sh $<TARGET_FILE:orvak_engine_training>
            "${pgo_forms}" ${pgo} "${pgo_inputs}" ${pgo_units}
    DEPENDS orvak_engine_training "${PROJECT_SOURCE_DIR}/cmake/engine_profile.sh"
    COMMENT "Training the engine for its profile-guided build" VERBATIM)
  add_custom_target(orvak_engine_profile DEPENDS "${pgo}/profile.txt")
  # Each object depends on the profile's digest, so a new profile rebuilds
  # it; ccache would not see a changed profile.
  set_source_files_properties(${pieces} PROPERTIES OBJECT_DEPENDS "${pgo}/profile.txt")
  target_compile_options(orvak_engine PRIVATE -fprofile-use=${pgo}/use -fprofile-partial-training)
  set_target_properties(orvak_engine PROPERTIES C_COMPILER_LAUNCHER "")
endif()

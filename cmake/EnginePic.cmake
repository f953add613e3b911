# ORVAK_INSTALL_OBJECTS: the library's objects for installed libraries and
# shared objects (the C API's libsqlite3.so.0 among them).
include_guard(GLOBAL)

# What is installed is position independent throughout, so that the static
# library links into a user's shared object as well as into a program. The
# library's own code already is; but the segment form of the engine keeps
# its thread-local state in the local-exec model, which only a program
# accepts (cmake/Engine.cmake). Unless this build chose initial-exec itself,
# the segment form's pieces compile once more in that model for the
# installed libraries: the in-tree library keeps the faster model (README.md
# gives the figures).
get_target_property(_orvak_engine_defs orvak_engine COMPILE_DEFINITIONS)
get_target_property(_orvak_tls_pieces orvak_engine SOURCES)
list(FILTER _orvak_tls_pieces INCLUDE REGEX "/engine_gs_[^/]*\\.c$")
if(_orvak_tls_pieces AND NOT _orvak_engine_defs MATCHES "ORVAK_TLS_MODEL")
  # A twin of orvak_engine's segment pieces, like the training twin of
  # Engine.cmake: every flag of orvak_engine (a profile-guided build reads
  # the same profile), and initial-exec.
  add_library(orvak_engine_pic OBJECT ${_orvak_tls_pieces})
  target_include_directories(orvak_engine_pic PRIVATE
                             $<TARGET_PROPERTY:orvak_engine,INCLUDE_DIRECTORIES>)
  target_compile_definitions(orvak_engine_pic PRIVATE
                             $<TARGET_PROPERTY:orvak_engine,COMPILE_DEFINITIONS>
                             ORVAK_TLS_MODEL="initial-exec")
  target_compile_options(orvak_engine_pic PRIVATE $<TARGET_PROPERTY:orvak_engine,COMPILE_OPTIONS>)
  set_target_properties(orvak_engine_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)
  get_target_property(_orvak_engine_launcher orvak_engine C_COMPILER_LAUNCHER)
  if(DEFINED _orvak_engine_launcher AND NOT _orvak_engine_launcher MATCHES "NOTFOUND$")
    set_target_properties(orvak_engine_pic PROPERTIES
                          C_COMPILER_LAUNCHER "${_orvak_engine_launcher}")
  endif()
  add_dependencies(orvak_engine_pic orvak_engine_sources)
  set(ORVAK_INSTALL_OBJECTS ${ORVAK_LAYER_OBJECTS}
      "$<FILTER:$<TARGET_OBJECTS:orvak_engine>,EXCLUDE,/engine_gs_[^/]*\\.c\\.o$>"
      $<TARGET_OBJECTS:orvak_engine_pic>)
else()
  set(ORVAK_INSTALL_OBJECTS ${ORVAK_LAYER_OBJECTS} $<TARGET_OBJECTS:orvak_engine>)
endif()

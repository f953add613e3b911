# Install rules and package files: the library with its exported target
# orvak::orvak, the public headers, orvakConfig.cmake and its version file
# for find_package, orvak.pc for pkg-config, and (for orvak's own build)
# Debian packages through CPack. Every rule names its component, the Debian
# package it goes to: runtime (the shared library), dev (headers, static
# library, CMake and pkg-config files) and shell (cmd/orvak).

include(CMakePackageConfigHelpers)

set(ORVAK_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/orvak")

# The objects of every installed library, position independent throughout
# (cmake/EnginePic.cmake).
include(${PROJECT_SOURCE_DIR}/cmake/EnginePic.cmake)

# orvak_installed_library(target STATIC|SHARED): a library of the installed
# objects with orvak's usage requirements, built in installed/ (beside the
# in-tree liborvak, under the same name).
function(orvak_installed_library target kind)
  add_library(${target} ${kind} ${ORVAK_INSTALL_OBJECTS})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_23)
  target_link_libraries(${target} PRIVATE OpenSSL::Crypto Threads::Threads)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME orvak
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/installed
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/installed)
  orvak_host_target(${target})
endfunction()

# The library as built (static by default), as the exported orvak::orvak.
if(TARGET orvak_engine_pic)
  orvak_installed_library(orvak_pic STATIC)
  set_target_properties(orvak_pic PROPERTIES EXPORT_NAME orvak)
  set(ORVAK_INSTALLED_LIBRARY orvak_pic)
else()
  set(ORVAK_INSTALLED_LIBRARY orvak)
endif()
install(TARGETS ${ORVAK_INSTALLED_LIBRARY} EXPORT orvakTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/orvak DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(EXPORT orvakTargets NAMESPACE orvak:: DESTINATION ${ORVAK_CMAKE_DIR} COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvakConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orvakConfig.cmake INSTALL_DESTINATION ${ORVAK_CMAKE_DIR})
# Before 1.0 a minor release may break the API, so a request for 0.2 takes
# any 0.2.x and nothing else; from 1.0 on this becomes SameMajorVersion.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(_orvak_compatibility SameMinorVersion)
else()
  set(_orvak_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvakConfigVersion.cmake
  COMPATIBILITY ${_orvak_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/orvakConfig.cmake ${PROJECT_BINARY_DIR}/orvakConfigVersion.cmake
  DESTINATION ${ORVAK_CMAKE_DIR} COMPONENT dev)

# orvak.pc finds its prefix from its own place, so an installed tree can be
# moved (or unpacked from the Debian package anywhere).
file(RELATIVE_PATH ORVAK_PC_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" ORVAK_PC_PREFIX "${ORVAK_PC_PREFIX}")
set(ORVAK_PC_PREFIX "\${pcfiledir}/${ORVAK_PC_PREFIX}")
# libcrypto is always Requires.private and -pthread Libs.private, so that
# `pkg-config --static --libs orvak` gives the whole link. A static
# liborvak names libcrypto in Libs as well, so the plain `--libs` that most
# builds use links it too; a shared one records it itself.
set(ORVAK_PC_LIBS "")
set(ORVAK_PC_LIBS_PRIVATE "-pthread")
if(NOT BUILD_SHARED_LIBS)
  set(ORVAK_PC_LIBS "-lcrypto -pthread")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvak.pc.in ${PROJECT_BINARY_DIR}/orvak.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvak.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# cpack -G DEB in the build folder: Debian's split of a library.
#   liborvak<soversion>  the shared library (its SONAME is liborvak.so.<soversion>)
#   liborvak-dev         headers, the static library, the liborvak.so link,
#                        the CMake and pkg-config files
#   orvak                the shell
# The packages hold both kinds of library, so the kind that this build does
# not make is made too, for them alone: `cmake --install` installs the
# build's own kind. Each package has its /usr/share/doc/<package>/copyright.
set(ORVAK_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(ORVAK_PACKAGE_RUNTIME liborvak${ORVAK_SOVERSION})
set(ORVAK_PACKAGE_DEV liborvak-dev)
set(ORVAK_PACKAGE_SHELL orvak)
if(BUILD_SHARED_LIBS)
  orvak_installed_library(orvak_static STATIC)
  install(TARGETS orvak_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
          EXCLUDE_FROM_ALL)
else()
  orvak_installed_library(orvak_shared SHARED)
  install(TARGETS orvak_shared
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
          EXCLUDE_FROM_ALL)
endif()

# The maintainer: ORVAK_PACKAGE_MAINTAINER, by default whoever builds the
# packages, as Debian's own tools find them (DEBFULLNAME and DEBEMAIL), else
# git's user of the source tree, else the author of its last commit.
set(_orvak_maintainer "")
if(NOT "$ENV{DEBFULLNAME}" STREQUAL "" AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  set(_orvak_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    foreach(query "config;user.name" "config;user.email" "log;-1;--format=%an <%ae>")
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} ${query}
                      OUTPUT_VARIABLE _orvak_git OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE _orvak_git_rc ERROR_QUIET)
      if(NOT _orvak_git_rc EQUAL 0)
        set(_orvak_git "")
      endif()
      list(APPEND _orvak_git_answers "${_orvak_git}")
    endforeach()
    list(GET _orvak_git_answers 0 _orvak_git_name)
    list(GET _orvak_git_answers 1 _orvak_git_email)
    list(GET _orvak_git_answers 2 _orvak_git_author)
    if(NOT _orvak_git_name STREQUAL "" AND NOT _orvak_git_email STREQUAL "")
      set(_orvak_maintainer "${_orvak_git_name} <${_orvak_git_email}>")
    elseif(_orvak_git_author MATCHES "^[^<]+ <[^>]+@[^>]+>$")
      set(_orvak_maintainer "${_orvak_git_author}")
    endif()
  endif()
endif()
set(ORVAK_PACKAGE_MAINTAINER "${_orvak_maintainer}" CACHE STRING
    "Maintainer of orvak's Debian packages, as \"Name <address>\"")
if(ORVAK_PACKAGE_MAINTAINER STREQUAL "")
  message(STATUS "orvak: no package maintainer known; set ORVAK_PACKAGE_MAINTAINER "
                 "(or DEBFULLNAME and DEBEMAIL) to make the Debian packages")
endif()

_orvak_define_value(${PROJECT_SOURCE_DIR}/include/orvak/version.h ORVAK_SQLITE_VERSION
                    ORVAK_SQLITE_VERSION)
set(ORVAK_COPYRIGHT ${PROJECT_BINARY_DIR}/copyright)
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${ORVAK_COPYRIGHT} @ONLY)
foreach(component runtime dev shell)
  string(TOUPPER ${component} upper)
  install(FILES ${ORVAK_COPYRIGHT}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ORVAK_PACKAGE_${upper}}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_PACKAGE_NAME orvak)
set(CPACK_PACKAGE_VENDOR orvak)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(ORVAK_BUILD_SHELL)
  list(APPEND CPACK_COMPONENTS_ALL shell)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVAK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE orvak)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's description: its own summary line (CPack would put the
# project's description before it, unless the common summary is empty), then
# what orvak is.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(_orvak_about "orvak is a C++23 driver for SQLite ${ORVAK_SQLITE_VERSION} in which every\n\
connection owns a complete, private SQLite engine: SQLite compiled to\n\
WebAssembly and translated to C, one instance per connection.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ORVAK_PACKAGE_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "SQLite driver with a private engine per connection \
(shared library)\n${_orvak_about}\n.\nThis package holds the shared library.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ORVAK_PACKAGE_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "SQLite driver with a private engine per connection \
(development files)\n${_orvak_about}\n.\nThis package holds the headers, the static library, \
and the\nCMake and pkg-config files.")
# The static library leaves libcrypto to the user's link.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${ORVAK_PACKAGE_RUNTIME} (= ${PROJECT_VERSION}), libssl-dev (>= 3.0)")
# The single orvak-dev package of earlier builds held these files and the shell.
set(CPACK_DEBIAN_DEV_PACKAGE_BREAKS orvak-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES orvak-dev)

set(CPACK_DEBIAN_SHELL_PACKAGE_NAME ${ORVAK_PACKAGE_SHELL})
set(CPACK_DEBIAN_SHELL_PACKAGE_SECTION database)
set(CPACK_COMPONENT_SHELL_DESCRIPTION "command-line SQL shell on orvak's private SQLite \
engines\n${_orvak_about}\n.\nThis package holds the shell, orvak.")
set(CPACK_DEBIAN_SHELL_PACKAGE_BREAKS orvak-dev)
set(CPACK_DEBIAN_SHELL_PACKAGE_REPLACES orvak-dev)
if(BUILD_SHARED_LIBS)
  # The shell then links the shared library, which no installed package
  # describes yet: dpkg-shlibdeps leaves it aside, the Depends names it.
  set(CPACK_DEBIAN_SHELL_PACKAGE_DEPENDS "${ORVAK_PACKAGE_RUNTIME} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
endif()

# The run-time dependencies of the library and the shell (libssl3, libedit2,
# the C and C++ libraries) come from dpkg-shlibdeps, or are named here
# without it.
find_program(ORVAK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ORVAK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(_orvak_runtime_depends "libc6, libgcc-s1, libssl3 (>= 3.0), libstdc++6")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${_orvak_runtime_depends}")
  if(BUILD_SHARED_LIBS)
    string(APPEND CPACK_DEBIAN_SHELL_PACKAGE_DEPENDS ", ${_orvak_runtime_depends}")
  else()
    set(CPACK_DEBIAN_SHELL_PACKAGE_DEPENDS "${_orvak_runtime_depends}")
  endif()
  if(ORVAK_LIBEDIT_LIBRARY)
    string(APPEND CPACK_DEBIAN_SHELL_PACKAGE_DEPENDS ", libedit2")
  endif()
endif()
include(CPack)

# Install rules and package files: the library with its exported target
# orvak::orvak, the public headers, orvakConfig.cmake and its version file
# for find_package, orvak.pc for pkg-config, and (for orvak's own build) a
# Debian package through CPack.

include(CMakePackageConfigHelpers)

set(ORVAK_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/orvak")

install(TARGETS orvak EXPORT orvakTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/orvak DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(EXPORT orvakTargets NAMESPACE orvak:: DESTINATION ${ORVAK_CMAKE_DIR})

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
  DESTINATION ${ORVAK_CMAKE_DIR})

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
install(FILES ${PROJECT_BINARY_DIR}/orvak.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(PROJECT_IS_TOP_LEVEL)
  # cpack -G DEB in the build folder: orvak-dev, with the library, headers,
  # CMake and pkg-config files and the shell. The static library needs
  # libcrypto's development files in the user's link; the shell's run-time
  # dependencies (libssl3, libedit2) come from dpkg-shlibdeps.
  set(CPACK_PACKAGE_NAME orvak-dev)
  set(CPACK_PACKAGE_VENDOR orvak)
  set(CPACK_PACKAGE_CONTACT "orvak developers <orvak@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "SQLite driver for C++23 in which every connection owns a private engine")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl-dev (>= 3.0)")
  find_program(ORVAK_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(ORVAK_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libssl3 (>= 3.0), libc6, libstdc++6")
  endif()
  include(CPack)
endif()

# What `cmake --install` puts where: headers below include/techsupport, both
# libraries in lib, pkg-config files and a CMake package config.
#
# Every rule names its component, and the Debian packages (cmake/packaging.cmake)
# are cut along them: `runtime` holds what a running module needs (the
# versioned libraries and their SONAME links), `dev` what building one needs
# (headers, the unversioned .so links, pkg-config and CMake files, the
# library's man page), `tools` the techsupport command and its man page.
include(CMakePackageConfigHelpers)

install(TARGETS techsupport kxplatform
  EXPORT techsupportTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime
    NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/techsupport
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev)

set(TS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/techsupport)
install(EXPORT techsupportTargets
  NAMESPACE techsupport::
  DESTINATION ${TS_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/techsupportConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/techsupportConfig.cmake
  INSTALL_DESTINATION ${TS_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/techsupportConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/techsupportConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/techsupportConfigVersion.cmake
  DESTINATION ${TS_CMAKE_DIR}
  COMPONENT dev)

# The pkg-config files find their prefix from where they lie, so an installed
# tree may be moved (or unpacked from a package into a scratch root).
file(RELATIVE_PATH TS_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc techsupport kxplatform)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endforeach()

# The library's manual page and the protocol description go with the
# development files: they are read by whoever writes a module or a service.
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/techsupport.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT dev)
# The command's manual page goes with the command.
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/techsupport.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT tools)

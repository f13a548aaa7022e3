# What `cmake --install` puts where: headers below include/techsupport, both
# libraries in lib, pkg-config files and a CMake package config.
include(CMakePackageConfigHelpers)

install(TARGETS techsupport kxplatform
  EXPORT techsupportTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/techsupport
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(TS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/techsupport)
install(EXPORT techsupportTargets
  NAMESPACE techsupport::
  DESTINATION ${TS_CMAKE_DIR})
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
  DESTINATION ${TS_CMAKE_DIR})

# The pkg-config files find their prefix from where they lie, so an installed
# tree may be moved (or unpacked from a package into a scratch root).
file(RELATIVE_PATH TS_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc techsupport kxplatform)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

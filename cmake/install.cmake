# What `cmake --install` puts where: the library's headers below
# include/techsupport and the stand-ins' own below include/kxplatform, both
# libraries in the library directory (multiarch by default, see
# CMakeLists.txt), pkg-config files and a CMake package config.
#
# Every rule names its component, and the Debian packages (cmake/packaging.cmake)
# are cut along them: `runtime` holds what a running module needs (the
# versioned libraries and their SONAME links), `dev` what building one needs
# (headers, the unversioned .so links, pkg-config and CMake files, the
# library's man page), `tools` the techsupport command, the example module,
# their man pages and the bash completion.
include(CMakePackageConfigHelpers)

install(TARGETS techsupport kxplatform
  EXPORT techsupportTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime
    NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Both header sets below one include directory, the one that techsupport.pc,
# kxplatform.pc and both imported targets name: the stand-ins' headers
# include the library's, and the library's find the stand-ins' there.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/techsupport
                  ${PROJECT_SOURCE_DIR}/platform/include/kxplatform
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

# The manual pages, compressed as man(1) reads them (gzip -n: no name or
# time in them, so the bytes do not change from one build to the next). The
# library's page goes with the development files, read by whoever writes a
# module; the commands' pages go with the commands.
set(TS_MAN_PAGES techsupport.3:dev techsupport.1:tools techsupport-example-module.1:tools)
set(TS_MAN_OUTPUTS "")
foreach(entry IN LISTS TS_MAN_PAGES)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 page)
  list(GET entry 1 component)
  string(REGEX REPLACE ".*\\." "" section "${page}")
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
  set(output ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND TS_MAN_OUTPUTS ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(ts_man_pages ALL DEPENDS ${TS_MAN_OUTPUTS})

# The protocol description goes with the development files too, for teams
# writing a service of their own.
install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT dev)

# The example module links the library: installed below any prefix, it
# finds it relative to itself. The system's directories need no run path,
# and lintian accepts one relative to $ORIGIN.
file(RELATIVE_PATH TS_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set_target_properties(techsupport_example_module PROPERTIES
  INSTALL_RPATH "$ORIGIN/${TS_BIN_TO_LIB}")

# What is installed carries no path of the tree it was built in (the debug
# information of the packaged files is stripped anyway): the same sources
# give the same bytes wherever they are built.
foreach(target techsupport_objects kxplatform ${TS_SERVICE_ROOMS} techsupport_cli
               techsupport_example_module)
  if(TARGET ${target})
    target_compile_options(${target} PRIVATE
      -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
      -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
  endif()
endforeach()

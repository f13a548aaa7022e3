# Debian packages, one per install component (cmake/install.cmake):
#
#   libtechsupport1     runtime  the versioned libraries and their SONAME links
#   libtechsupport-dev  dev      headers (include/techsupport and the stand-ins'
#                                include/kxplatform), .so links, pkg-config and
#                                CMake files, techsupport(3)
#   techsupport-tools   tools    the techsupport command, the example module,
#                                their manual pages and the bash completion
#
# Each has the copyright file (from LICENSE) and the changelog
# (cmake/changelog) in share/doc/<package>, as lintian wants them; the
# library package uses dpkg's ldconfig trigger (cmake/deb_ldconfig_trigger.cmake).
#
# `cpack -G DEB` in the build directory (or `make package`) writes them. The
# development and tool packages require the library package of exactly their
# own version: the .so links of the development package point into it, and
# the command speaks the protocol of that very library.
#
# Included last, after every install rule of the tree has been declared.

# The project has no mail host of its own: a reserved name that cannot take
# mail rather than one that looks real. Whoever ships the packages sets it.
set(TECHSUPPORT_PACKAGE_CONTACT "The techsupport developers <techsupport@example.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")
# The date of the latest entry of cmake/changelog, in seconds since 1970:
# every file time in the packages.
set(TS_RELEASE_EPOCH 1797940800)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME techsupport)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TECHSUPPORT_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# A shlibs file in the library package lets packages built against it
# depend on libtechsupport1 (>= the version they were built with).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Dependencies on the system's libraries (libc6, libstdc++6, ...) come from
# dpkg-shlibdeps where it is installed (dpkg-dev); our own libraries are found
# in the build tree and are covered by the component dependencies below.
find_program(TS_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(TS_DPKG_SHLIBDEPS)
if(TS_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/platform)
endif()

# Each package has a summary line of its own: the first line of its
# description. CPack would put a package-wide summary before it unless that
# summary is CPack's own default, which is therefore what it is given.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtechsupport${TECHSUPPORT_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "${PROJECT_DESCRIPTION}
The client library that processes on a network device link to take part in
the device's tech-support service, and libkxplatform, stand-ins for the
device's event-loop and system-log libraries.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtechsupport-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Development files of the tech-support client library
The library's headers (techsupport/) and those of the platform stand-ins'
own calls (kxplatform/), pkg-config files (techsupport, kxplatform), the
CMake package (find_package(techsupport) with the targets
techsupport::techsupport and techsupport::kxplatform), the techsupport(3)
manual page and the protocol description for teams writing their own
service.")

# The copyright file and the changelog of every package.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE TS_LICENSE)
string(REGEX REPLACE "^MIT License\n\n(Copyright \\(c\\) )?([^\n]*)\n\n" "" TS_LICENSE_TEXT
  "${TS_LICENSE}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" TS_LICENSE_HOLDER "${TS_LICENSE}")
set(TS_LICENSE_HOLDER "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n" "\n.\n" TS_LICENSE_TEXT "${TS_LICENSE_TEXT}")
string(REGEX REPLACE "\n$" "" TS_LICENSE_TEXT "${TS_LICENSE_TEXT}")
string(REGEX REPLACE "\n" "\n " TS_LICENSE_TEXT "${TS_LICENSE_TEXT}")
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${TS_LICENSE_HOLDER}
License: Expat

License: Expat
 ${TS_LICENSE_TEXT}
")
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
  VERBATIM)
add_custom_target(ts_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME techsupport-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Reference tech-support service and its command-line interface
The techsupport command runs a tech-support service that speaks the module
protocol, lists the registered modules and runs collections, so that a
module can be tried end to end off the device.")

foreach(component runtime dev tools)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component})
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake.in
  ${PROJECT_BINARY_DIR}/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_project.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_ldconfig_trigger.cmake)

# Package only the components that have install rules in this tree: a tree
# without the command has no tools package. Rules that name no component
# land in none of the packages, which is worth a word at configure time.
set(TS_PACKAGED_COMPONENTS runtime dev tools)
get_cmake_property(TS_INSTALLED_COMPONENTS COMPONENTS)
set(CPACK_COMPONENTS_ALL "")
foreach(component IN LISTS TS_INSTALLED_COMPONENTS)
  if(component IN_LIST TS_PACKAGED_COMPONENTS)
    list(APPEND CPACK_COMPONENTS_ALL ${component})
  else()
    message(WARNING "install component '${component}' is in no Debian package; "
      "give its install rules one of: ${TS_PACKAGED_COMPONENTS}")
  endif()
endforeach()

include(CPack)

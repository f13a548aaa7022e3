# Run by cpack after the Debian packages are built (CPACK_POST_BUILD_SCRIPTS):
# the library package gets dpkg's ldconfig trigger instead of the postinst
# and postrm that CPack writes to call ldconfig itself, as Debian's policy
# asks of library packages. The package is unpacked and built again with
# dpkg-deb, its file times clamped to SOURCE_DATE_EPOCH (set by
# cpack_project.cmake) so that its bytes stay reproducible.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^${TS_RUNTIME_PACKAGE}_.*\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
  file(TOUCH_NOCREATE "${tree}/DEBIAN/triggers")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE failed)
  file(REMOVE_RECURSE "${tree}")
  if(failed)
    message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
  endif()
endforeach()

# ts_add_subdirectories(folder...)
# Adds the named folders of the current source directory, in the order
# given. The list is the record of what is built; a folder beside them that
# has build rules but is not named stops the configuration, since it would
# otherwise build and run nothing without a word.
function(ts_add_subdirectories)
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(lists IN LISTS present)
    get_filename_component(folder ${lists} DIRECTORY)
    if(NOT folder IN_LIST ARGN)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${folder} has a CMakeLists.txt but is "
        "not named in the ts_add_subdirectories call of ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
  foreach(folder IN LISTS ARGN)
    add_subdirectory(${folder})
  endforeach()
endfunction()

# Lays out the two unpacked browser extensions beside the program:
#   extension/          the Chrome and Edge form, as it stands in the sources
#   extension-firefox/  the same scripts, pages and icons with Firefox's own
#                       files (its manifest) laid over them
# Both are rebuilt whole, so a file removed from the sources goes here too.
#   cmake -DSRC=<source dir> -DOUT=<binary dir> -DSTAMP=<file> -P extensions.cmake
foreach(v SRC OUT STAMP)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "extensions.cmake needs -D${v}=")
  endif()
endforeach()

file(REMOVE_RECURSE "${OUT}/extension" "${OUT}/extension-firefox")
file(COPY "${SRC}/extension/" DESTINATION "${OUT}/extension")
file(COPY "${SRC}/extension/" DESTINATION "${OUT}/extension-firefox")
# Copied one by one and always: file(COPY) would skip a file whose time stamp
# matches the one it replaces.
file(GLOB_RECURSE own RELATIVE "${SRC}/extension-firefox" "${SRC}/extension-firefox/*")
foreach(f IN LISTS own)
  get_filename_component(d "${OUT}/extension-firefox/${f}" DIRECTORY)
  file(MAKE_DIRECTORY "${d}")
  file(COPY_FILE "${SRC}/extension-firefox/${f}" "${OUT}/extension-firefox/${f}")
endforeach()
file(TOUCH "${STAMP}")

# The program's layers, one static library each, built from one source list
# for the Linux program, the Windows program and the fuzz targets:
#
#   base  platform  engine  http  bt  api  desktop  app      (and ui: the page)
#
# Each layer links only the layers below it, and sees only their headers: its
# include path is a folder of links to its own and the lower layers' source
# folders, so an #include that climbs a layer fails to compile.
#
# brindlex_layer_sources(<layer> <os> <out-var>) gives a layer's sources for
# "linux" or "windows"; brindlex_layers(<os>) defines the targets bdx_<layer>.

set(BRINDLEX_LAYERS base platform engine http bt api desktop app)

function(brindlex_layer_sources layer os out_var)
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/src/${layer}/*.cpp ${CMAKE_SOURCE_DIR}/src/${layer}/${os}/*.cpp)
  # The entry points belong to the executables.
  list(FILTER srcs EXCLUDE REGEX "/src/app/main\\.cpp$|/src/app/windows/main_windows\\.cpp$")
  set(${out_var} ${srcs} PARENT_SCOPE)
endfunction()

# The folder of header roots a layer may include from.
function(brindlex_layer_include_root layer out_var)
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  list(FIND BRINDLEX_LAYERS ${layer} top)
  file(MAKE_DIRECTORY ${root})
  foreach(i RANGE 0 ${top})
    list(GET BRINDLEX_LAYERS ${i} below)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${below} ${root}/${below} SYMBOLIC)
  endforeach()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# The page, one HTML file compiled into the program, with its Brotli and gzip
# forms made here (cmake/page.cmake), at build time.
function(brindlex_page_target)
  find_program(BRINDLEX_BROTLI brotli REQUIRED)
  find_program(BRINDLEX_GZIP gzip REQUIRED)
  set(UI_SRC ${CMAKE_SOURCE_DIR}/src/ui/index.html)
  set(UI_GEN ${CMAKE_BINARY_DIR}/generated/index_html.cpp)
  add_custom_command(
    OUTPUT ${UI_GEN}
    COMMAND ${CMAKE_COMMAND} -DIN=${UI_SRC} -DOUT=${UI_GEN} -DWORK=${CMAKE_BINARY_DIR}/generated/page
            -DBROTLI=${BRINDLEX_BROTLI} -DGZIP=${BRINDLEX_GZIP}
            -P ${CMAKE_SOURCE_DIR}/cmake/page.cmake
    DEPENDS ${UI_SRC} ${CMAKE_SOURCE_DIR}/cmake/page.cmake
    COMMENT "Embedding the page, compressed")
  add_library(bdx_ui STATIC ${UI_GEN})
endfunction()

# brindlex_layers(<os> [<layer> <libraries>...]...): the layer targets, each
# with the outside libraries named for it after its name.
function(brindlex_layers os)
  cmake_parse_arguments(L "" "" "${BRINDLEX_LAYERS}" ${ARGN})
  brindlex_page_target()
  set(below "")
  foreach(layer IN LISTS BRINDLEX_LAYERS)
    brindlex_layer_sources(${layer} ${os} srcs)
    brindlex_layer_include_root(${layer} root)
    add_library(bdx_${layer} STATIC ${srcs})
    target_include_directories(bdx_${layer} PUBLIC ${root})
    target_link_libraries(bdx_${layer} PUBLIC ${below} ${L_${layer}})
    list(PREPEND below bdx_${layer})
  endforeach()
  target_link_libraries(bdx_api PUBLIC bdx_ui)
endfunction()

# kivo_module(<target> SOURCES <files...> [PUBLIC_DEPS <targets...>] [DEPS <targets...>])
# Builds the listed sources of the calling directory into the static library
# <target>, with src/ as the include root. The sources are named one by one,
# so that files for different systems can sit side by side in one folder and
# each build takes only its own (see src/platform/CMakeLists.txt).
#
# DEPS are linked privately: their include paths and definitions reach only
# this module's own sources. PUBLIC_DEPS are those the module's headers
# include, which every user of the module then gets as well.
function(kivo_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "kivo_module(${target}): no SOURCES listed")
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# The program is one static library per area (rt_hw, kiln_gx, ...), so a test links only the areas it needs.

# Warnings and the include root shared by every target of ours (not by third-party code).
add_library(cvn_options INTERFACE)
target_include_directories(cvn_options INTERFACE "${PROJECT_SOURCE_DIR}")
target_compile_options(cvn_options INTERFACE -Wall -Wextra)

# cvn_area(<target> [SOURCES <files>...] [DEPS <targets>...])
# An area that has no sources yet is an interface library, so targets can already depend on it.
function(cvn_area target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${target} STATIC ${A_SOURCES})
    target_link_libraries(${target} PUBLIC cvn_options ${A_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE cvn_options ${A_DEPS})
  endif()
endfunction()

# Translating a guest program at build time: tools/recomp writes one C++ file per group of functions plus the
# release record, and the files compile in parallel into a static library.
include_guard(GLOBAL)

# Generated code: warnings stay on, debug info off (it only slows the compile of these large files). No
# straight-line vectorizing: it packs held registers into vector registers inside loops, for the context
# write-backs on their exits. No contraction: a guest multiply and a following add are two roundings, and a
# compiler allowed to fuse them (on a host with fused multiply-add) would round once, unlike the interpreter.
# No indentation warning: the lines that write the registers back run to thousands of columns, past what the
# compiler tracks for it, and the indentation is the translator's.
set(_generated_options -g0 -fno-tree-slp-vectorize -ffp-contract=off -Wno-misleading-indentation)
# Under UndefinedBehaviorSanitizer the generated code keeps the checks of its arithmetic (shifts, overflow, division)
# but not those of its pointers: it reaches guest memory and the context through pointers that are never null, by
# accesses whose types and bounds the translator fixes, and every such check is a call site whose data the compiler's
# points-to analysis carries through the whole function, a time that grows faster than the function (a 600-line
# paired-single function took 18 minutes with them, under 4 without). AddressSanitizer still checks every access.
if(CVN_SANITIZE MATCHES "undefined")
  list(APPEND _generated_options -fno-sanitize=null,alignment,object-size,bounds,pointer-overflow,vptr)
endif()
set(CVN_GENERATED_CODE_OPTIONS ${_generated_options} CACHE INTERNAL "options of the generated code")

# cvn_recomp(<target> IMAGE <dol or elf> CONFIG <release config> OUT <folder> [ELF <elf for the function list>]
#            [DISCOVER] [GROUPS <n>] [DEPENDS <targets>...])
# With ELF, the function list is written from its function symbols first; with DISCOVER the translator finds
# the functions itself. The coverage report is <folder>/<ID>_report.txt; <ID> is the config's id.
function(cvn_recomp target)
  cmake_parse_arguments(R "DISCOVER" "IMAGE;CONFIG;OUT;ELF;GROUPS;ID" "DEPENDS" ${ARGN})
  if(NOT R_GROUPS)
    set(R_GROUPS 4)
  endif()
  if(NOT R_ID)
    message(FATAL_ERROR "cvn_recomp(${target}): ID must repeat the config's id")
  endif()
  set(outputs "${R_OUT}/${R_ID}.h" "${R_OUT}/${R_ID}_tables.cpp" "${R_OUT}/${R_ID}_hooks.cpp")
  set(sources "${R_OUT}/${R_ID}_tables.cpp" "${R_OUT}/${R_ID}_hooks.cpp")
  math(EXPR last "${R_GROUPS} - 1")
  foreach(g RANGE ${last})
    if(g LESS 10)
      set(g "0${g}")
    endif()
    list(APPEND outputs "${R_OUT}/${R_ID}_${g}.cpp")
    list(APPEND sources "${R_OUT}/${R_ID}_${g}.cpp")
  endforeach()
  set(args --image "${R_IMAGE}" --config "${R_CONFIG}" --out "${R_OUT}" --groups ${R_GROUPS}
           --report "${R_OUT}/${R_ID}_report.txt")
  set(deps "${R_IMAGE}" "${R_CONFIG}" recomp ${R_DEPENDS})
  set(byproducts "${R_OUT}/${R_ID}_report.txt")
  if(R_DISCOVER)
    list(APPEND args --discover)
  elseif(R_ELF)
    list(APPEND args --functions "${R_OUT}/${R_ID}_functions.txt")
    set(pre COMMAND recomp --image "${R_ELF}" --write-functions "${R_OUT}/${R_ID}_functions.txt")
    list(APPEND deps "${R_ELF}")
    # Only this way writes the list: a byproduct that a build never writes would run the translation every time.
    list(APPEND byproducts "${R_OUT}/${R_ID}_functions.txt")
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${R_OUT}"
    ${pre}
    COMMAND recomp ${args}
    DEPENDS ${deps}
    BYPRODUCTS ${byproducts}
    COMMENT "Translating guest ${R_ID}"
    VERBATIM)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PRIVATE "${R_OUT}")
  target_link_libraries(${target} PUBLIC rt_core)
  target_link_libraries(${target} PRIVATE cvn_options)
  target_compile_options(${target} PRIVATE ${CVN_GENERATED_CODE_OPTIONS})
endfunction()

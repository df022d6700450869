# Sanitizer builds: CVN_SANITIZE=address,undefined or CVN_SANITIZE=thread instruments everything built here (our
# code and the third-party sources compiled in this tree); the prebuilt dependencies stay as they are. test.sh
# runs the suite again in such builds (tests/sanitizer/run.sh).
set(CVN_SANITIZE "" CACHE STRING "Sanitizers for every target built here (-fsanitize=...), empty for none")

if(CVN_SANITIZE)
  # A report is a failure: undefined behaviour stops the program instead of printing and going on.
  add_compile_options(-fsanitize=${CVN_SANITIZE} -fno-omit-frame-pointer)
  # The instrumentation misleads GCC's flow-based warnings (false reports from the standard library's headers).
  add_compile_options(-Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds)
  add_link_options(-fsanitize=${CVN_SANITIZE})
  if(CVN_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# Benchmarks measure nothing useful under a sanitizer: in such builds they are built only when asked for.
function(cvn_sanitize_skip_benches)
  if(NOT CVN_SANITIZE)
    return()
  endif()
  set(dirs "${PROJECT_SOURCE_DIR}/tools")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE" AND t MATCHES "_bench$")
        set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
      endif()
    endforeach()
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
endfunction()

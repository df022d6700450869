# Sanitizer builds: CVN_SANITIZE=address,undefined or CVN_SANITIZE=thread instruments everything built here (our
# code and the third-party sources compiled in this tree); the prebuilt dependencies stay as they are. test.sh
# runs the suite again in such builds (tests/sanitizer/run.sh).
set(CVN_SANITIZE "" CACHE STRING "Sanitizers for every target built here (-fsanitize=...), empty for none")

if(CVN_SANITIZE)
  # These builds are for their reports, not for speed: -O1 (AddressSanitizer's own advice) and line tables alone
  # (-g1: all a report's stack needs) compile the instrumented code several times faster than -O2 -g (ImGui's
  # core under AddressSanitizer and UndefinedBehaviorSanitizer: 154 s -> 31 s).
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endforeach()
  # A report is a failure: undefined behaviour stops the program instead of printing and going on.
  add_compile_options(-fsanitize=${CVN_SANITIZE} -fno-omit-frame-pointer)
  # The instrumentation misleads GCC's flow-based warnings (false reports from the standard library's headers).
  add_compile_options(-Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds)
  add_link_options(-fsanitize=${CVN_SANITIZE})
  if(CVN_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# In a sanitizer build, after every target is defined: benchmarks measure nothing useful there and are built only
# when asked for, with the libraries that only they link (a translated bench program: *_bench_translated); a
# target that asks for a sanitizer of its own (a ThreadSanitizer test in the normal build) takes the build's
# instead, since two of them cannot be combined.
function(cvn_sanitize_targets)
  if(NOT CVN_SANITIZE)
    return()
  endif()
  set(dirs "${PROJECT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if((type STREQUAL "EXECUTABLE" AND t MATCHES "_bench$")
         OR (type STREQUAL "STATIC_LIBRARY" AND t MATCHES "_bench_"))
        set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
      endif()
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        foreach(prop COMPILE_OPTIONS LINK_OPTIONS)
          get_target_property(opts ${t} ${prop})
          if(opts)
            # The build's own flag reached every target through add_compile_options: it stays.
            list(FILTER opts EXCLUDE REGEX "^-fsanitize=")
            list(PREPEND opts "-fsanitize=${CVN_SANITIZE}")
            set_target_properties(${t} PROPERTIES ${prop} "${opts}")
          endif()
        endforeach()
      endif()
    endforeach()
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
endfunction()

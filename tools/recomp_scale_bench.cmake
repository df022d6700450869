# The translator at game scale (prints its figures; not a test): translates and compiles every guest program the
# tests build and zlib from its Debian source built for the guest three ways (fetched by this target alone, into
# the build folder). CVN_BENCH_JOBS sets the compile jobs (default: all cores), CVN_BENCH_RECOMP_ARGS the
# translator's grouping (default: as tools/translate_disc.sh groups a release).
if(CVN_GUEST_TOOLS_FOUND AND TARGET interp_bench_translated)
  set(_scale_list "${CMAKE_CURRENT_BINARY_DIR}/recomp_scale_bench_programs.txt")
  add_custom_target(recomp_scale_bench
    COMMAND python3 "${CMAKE_CURRENT_SOURCE_DIR}/recomp_scale_bench.py"
            --recomp "$<TARGET_FILE:recomp>" --work "${CMAKE_CURRENT_BINARY_DIR}/recomp_scale"
            --compile-commands "${CMAKE_BINARY_DIR}/compile_commands.json" --guest-elfs "${_scale_list}"
            --guest-cc "${CVN_GUEST_CC}" --guest-as "${CVN_GUEST_AS}" --guest-ld "${CVN_GUEST_LD}"
            --link-script "${CVN_GUEST_LINK_SCRIPT}" --start "${PROJECT_SOURCE_DIR}/tests/guest/start.S"
    DEPENDS recomp interp_bench_translated
    USES_TERMINAL
    VERBATIM)
  # The guest programs are known once every folder has been read.
  # (A deferred call's arguments are read when it runs, hence the property.)
  set_property(GLOBAL PROPERTY CVN_RECOMP_SCALE_LIST "${_scale_list}")
  function(_cvn_recomp_scale_programs)
    get_property(file GLOBAL PROPERTY CVN_RECOMP_SCALE_LIST)
    get_property(elfs GLOBAL PROPERTY CVN_GUEST_PROGRAMS)
    get_property(targets GLOBAL PROPERTY CVN_GUEST_TARGETS)
    list(JOIN elfs "\n" text)
    file(WRITE "${file}" "${text}\n")
    add_dependencies(recomp_scale_bench ${targets})
  endfunction()
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _cvn_recomp_scale_programs)
endif()

# Translated code against the same C built for the host, against qemu-ppc and the interpreter, on an
# integer-heavy program of ours and on zlib from its Debian source built for the guest at -O2 and -Os (prints its
# figures; not a test). Built only on demand: building it fetches zlib's source (tools/zlib_guest.py), into the
# build folder.
if(CVN_GUEST_TOOLS_FOUND)
  include(Recomp)
  set(_gs "${CMAKE_CURRENT_BINARY_DIR}/guest_speed")
  set(_gs_guest "${PROJECT_SOURCE_DIR}/tests/guest")
  set(_gs_zlib_files adler32 compress crc32 deflate infback inffast inflate inftrees trees uncompr zutil)
  list(TRANSFORM _gs_zlib_files PREPEND "${_gs}/zlib/" OUTPUT_VARIABLE _gs_zlib_c)
  list(TRANSFORM _gs_zlib_c APPEND ".c")
  string(JOIN " " _gs_ld_flags ${CVN_GUEST_LD_FLAGS})
  add_custom_command(
    OUTPUT "${_gs}/speed_zlib_O2.elf" "${_gs}/speed_zlib_Os.elf" ${_gs_zlib_c}
    COMMAND python3 "${CMAKE_CURRENT_SOURCE_DIR}/zlib_guest.py"
            --guest-cc "${CVN_GUEST_CC}" --guest-as "${CVN_GUEST_AS}" --guest-ld "${CVN_GUEST_LD}"
            --link-script "${CVN_GUEST_LINK_SCRIPT}" --start "${_gs_guest}/start.S"
            --work "${_gs}" --out "${_gs}" --name speed_zlib --level O2=-O2 --level Os=-Os
            --source "${_gs_guest}/interp/speed_zlib.c" --source "${_gs_guest}/interp/harness.c"
            --include "${_gs_guest}" --ld-flags "${_gs_ld_flags}" --host-sources "${_gs}/zlib"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/zlib_guest.py" "${_gs_guest}/interp/speed_zlib.c"
            "${_gs_guest}/interp/harness.c" "${_gs_guest}/interp/harness.h" "${_gs_guest}/start.S"
            "${CVN_GUEST_LINK_SCRIPT}"
    COMMENT "Building zlib for the guest from its Debian source"
    VERBATIM)
  add_custom_target(guest_speed_zlib DEPENDS "${_gs}/speed_zlib_O2.elf" "${_gs}/speed_zlib_Os.elf")

  set(_gs_int_elf "${CMAKE_BINARY_DIR}/tests/guest/speed_int.elf")
  cvn_recomp(speed_int_translated ID RSPI01 IMAGE "${_gs_int_elf}" ELF "${_gs_int_elf}"
             CONFIG "${_gs_guest}/recomp/speed_int.cfg" OUT "${_gs}/RSPI01" DEPENDS guest_speed_int)
  cvn_recomp(speed_zlib_o2_translated ID RSZO01 IMAGE "${_gs}/speed_zlib_O2.elf" ELF "${_gs}/speed_zlib_O2.elf"
             CONFIG "${_gs_guest}/recomp/speed_zlib_o2.cfg" OUT "${_gs}/RSZO01" DEPENDS guest_speed_zlib)
  cvn_recomp(speed_zlib_os_translated ID RSZS01 IMAGE "${_gs}/speed_zlib_Os.elf" ELF "${_gs}/speed_zlib_Os.elf"
             CONFIG "${_gs_guest}/recomp/speed_zlib_os.cfg" OUT "${_gs}/RSZS01" DEPENDS guest_speed_zlib)

  # The host's build of the same C at -O2, its run() renamed beside the other; zlib's names prefixed (Z_PREFIX),
  # clear of any zlib a library of the process brings.
  add_library(guest_speed_native STATIC "${_gs_guest}/interp/speed_int.c" "${_gs_guest}/interp/speed_zlib.c"
              ${_gs_zlib_c})
  target_include_directories(guest_speed_native PRIVATE "${_gs_guest}" "${_gs}/zlib")
  target_compile_definitions(guest_speed_native PRIVATE Z_SOLO Z_PREFIX)
  target_compile_options(guest_speed_native PRIVATE -O2 -ffp-contract=off)
  set_source_files_properties("${_gs_guest}/interp/speed_int.c" TARGET_DIRECTORY guest_speed_native PROPERTIES
                              COMPILE_DEFINITIONS run=nativeSpeedInt)
  set_source_files_properties("${_gs_guest}/interp/speed_zlib.c" TARGET_DIRECTORY guest_speed_native PROPERTIES
                              COMPILE_DEFINITIONS run=nativeSpeedZlib)
  # zlib's own source is not held to our warnings.
  set_source_files_properties(${_gs_zlib_c} TARGET_DIRECTORY guest_speed_native PROPERTIES COMPILE_OPTIONS -w)

  add_executable(guest_speed_bench bench/guest_speed_bench.cpp)
  target_link_libraries(guest_speed_bench PRIVATE speed_int_translated speed_zlib_o2_translated
                        speed_zlib_os_translated guest_speed_native rt_core)
  add_dependencies(guest_speed_bench guest_speed_int guest_speed_zlib)
  set_target_properties(guest_speed_bench guest_speed_native speed_int_translated speed_zlib_o2_translated
                        speed_zlib_os_translated PROPERTIES EXCLUDE_FROM_ALL TRUE)
  target_compile_definitions(guest_speed_bench PRIVATE
    CVN_SPEED_INT_ELF="${_gs_int_elf}" CVN_SPEED_ZLIB_O2_ELF="${_gs}/speed_zlib_O2.elf"
    CVN_SPEED_ZLIB_OS_ELF="${_gs}/speed_zlib_Os.elf" CVN_QEMU_PPC="$<$<BOOL:${CVN_QEMU_PPC}>:${CVN_QEMU_PPC}>")
endif()

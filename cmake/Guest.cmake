# Guest programs of our own: PowerPC sources built with Debian's cross tools into an ELF (run under qemu-ppc)
# and a DOL (loaded by our runtime), the images our tests use in place of game data.
include_guard(GLOBAL)

find_program(CVN_GUEST_AS powerpc-linux-gnu-as)
find_program(CVN_GUEST_CC powerpc-linux-gnu-gcc)
find_program(CVN_GUEST_LD powerpc-linux-gnu-ld)
find_program(CVN_GUEST_OBJDUMP powerpc-linux-gnu-objdump)
find_program(CVN_QEMU_PPC qemu-ppc)

if(CVN_GUEST_AS AND CVN_GUEST_CC AND CVN_GUEST_LD)
  set(CVN_GUEST_TOOLS_FOUND TRUE)
else()
  set(CVN_GUEST_TOOLS_FOUND FALSE)
  message(WARNING "PowerPC cross tools not found (powerpc-linux-gnu-as, -gcc, -ld): guest programs and their tests "
                  "are skipped. Install binutils-powerpc-linux-gnu and gcc-powerpc-linux-gnu to build them.")
endif()

get_filename_component(CVN_GUEST_LINK_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/../tests/guest/guest.ld" ABSOLUTE)
# Paired singles (ps_*, psq_*, dcbz_l) assemble only for Gekko.
set(CVN_GUEST_AS_FLAGS -mgekko -mregnames)
# No unwind tables: nothing in a guest unwinds, and .eh_frame would only be discarded by the link script.
set(CVN_GUEST_C_FLAGS -mcpu=750 -ffreestanding -fno-pic -fno-pie -O2 -Wall -Wextra -fno-asynchronous-unwind-tables)
# ld itself, not the gcc driver, whose default start files and libraries don't belong in a guest. Pages of
# 4 KiB keep the ELF small (ld's PowerPC default is 64 KiB) and match what qemu-ppc maps.
set(CVN_GUEST_LD_FLAGS -nostdlib -static -z max-page-size=0x1000 -z noexecstack --build-id=none)

# cvn_guest_program(<name> SOURCES <.s/.S/.c files>... [LINK_SCRIPT <file>] [C_FLAGS <flags>...])
# Builds ${CMAKE_CURRENT_BINARY_DIR}/<name>.elf and <name>.dol (objects in <name>.objs/<stem>.o) as target
# guest_<name>, part of ALL. C_FLAGS adds to the C compile, e.g. -meabi -msdata=eabi for small data.
# Without the cross tools it does nothing (Guest.cmake has warned once).
function(cvn_guest_program name)
  cmake_parse_arguments(G "" "LINK_SCRIPT" "SOURCES;C_FLAGS" ${ARGN})
  if(G_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "cvn_guest_program(${name}): unknown arguments ${G_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT G_SOURCES)
    message(FATAL_ERROR "cvn_guest_program(${name}): no SOURCES")
  endif()
  if(NOT CVN_GUEST_TOOLS_FOUND)
    return()
  endif()
  if(NOT TARGET mkdol)
    message(FATAL_ERROR "cvn_guest_program(${name}): the mkdol tool target must be defined first (tools/)")
  endif()
  if(G_LINK_SCRIPT)
    get_filename_component(script "${G_LINK_SCRIPT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  else()
    set(script "${CVN_GUEST_LINK_SCRIPT}")
  endif()

  set(objdir "${CMAKE_CURRENT_BINARY_DIR}/${name}.objs")
  set(objects "")
  set(stems "")
  foreach(src IN LISTS G_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(stem "${src}" NAME_WLE)
    get_filename_component(ext "${src}" LAST_EXT)
    if(stem IN_LIST stems)
      message(FATAL_ERROR "cvn_guest_program(${name}): two sources named ${stem}.*; their objects would collide")
    endif()
    list(APPEND stems "${stem}")
    set(obj "${objdir}/${stem}.o")
    file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${abs}")
    # Case matters: .S goes through the C preprocessor first, .s does not.
    if(ext STREQUAL ".s")
      add_custom_command(OUTPUT "${obj}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${objdir}"
        COMMAND "${CVN_GUEST_AS}" ${CVN_GUEST_AS_FLAGS} -o "${obj}" "${abs}"
        DEPENDS "${abs}"
        COMMENT "Assembling guest ${shown}"
        VERBATIM)
    elseif(ext STREQUAL ".S")
      # Preprocess only, then the same assembler as .s: the gcc driver would add its own -m and -K PIC flags.
      add_custom_command(OUTPUT "${obj}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${objdir}"
        COMMAND "${CVN_GUEST_CC}" -E -x assembler-with-cpp "-I${CMAKE_CURRENT_SOURCE_DIR}" -MD -MT "${obj}"
                -MF "${obj}.d" -o "${obj}.i" "${abs}"
        COMMAND "${CVN_GUEST_AS}" ${CVN_GUEST_AS_FLAGS} -o "${obj}" "${obj}.i"
        DEPENDS "${abs}"
        DEPFILE "${obj}.d"
        BYPRODUCTS "${obj}.i"
        COMMENT "Assembling guest ${shown}"
        VERBATIM)
    elseif(ext STREQUAL ".c")
      add_custom_command(OUTPUT "${obj}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${objdir}"
        COMMAND "${CVN_GUEST_CC}" ${CVN_GUEST_C_FLAGS} ${G_C_FLAGS} "-I${CMAKE_CURRENT_SOURCE_DIR}" -MD -MT "${obj}"
                -MF "${obj}.d" -c -o "${obj}" "${abs}"
        DEPENDS "${abs}"
        DEPFILE "${obj}.d"
        COMMENT "Compiling guest ${shown}"
        VERBATIM)
    else()
      message(FATAL_ERROR "cvn_guest_program(${name}): ${src} is not a .s, .S or .c file")
    endif()
    list(APPEND objects "${obj}")
  endforeach()

  set(elf "${CMAKE_CURRENT_BINARY_DIR}/${name}.elf")
  set(dol "${CMAKE_CURRENT_BINARY_DIR}/${name}.dol")
  add_custom_command(OUTPUT "${elf}"
    COMMAND "${CVN_GUEST_LD}" ${CVN_GUEST_LD_FLAGS} -T "${script}" -Map "${name}.map" -o "${elf}" ${objects}
    DEPENDS ${objects} "${script}"
    BYPRODUCTS "${CMAKE_CURRENT_BINARY_DIR}/${name}.map"
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    COMMENT "Linking guest ${name}.elf"
    VERBATIM)
  add_custom_command(OUTPUT "${dol}"
    COMMAND mkdol "${elf}" "${dol}"
    DEPENDS "${elf}" mkdol
    COMMENT "Writing guest ${name}.dol"
    VERBATIM)
  add_custom_target(guest_${name} ALL DEPENDS "${elf}" "${dol}")
  # Every guest program the tests build, for the translator's scale bench (tools/recomp_scale_bench.cmake).
  set_property(GLOBAL APPEND PROPERTY CVN_GUEST_PROGRAMS "${elf}")
  set_property(GLOBAL APPEND PROPERTY CVN_GUEST_TARGETS guest_${name})
endfunction()

# The interpreter: instruction semantics on encoded words, the decoder against binutils, and our guest programs
# run against qemu-ppc.
cvn_test(interpreter_test SOURCES interpreter_test.cpp LIBS rt_core LABELS interp)

# Our guest programs under qemu-ppc and in the interpreter, and the decoder against objdump; each part skips
# itself when its tool is missing.
if(CVN_GUEST_TOOLS_FOUND)
  cvn_test(interp_guest_test SOURCES interp_guest_test.cpp LIBS rt_core LABELS interp)
  add_dependencies(interp_guest_test guest_interp_int guest_interp_fp guest_interp_ops guest_interp_bench
                   guest_paired guest_hello)
  foreach(tool CVN_QEMU_PPC CVN_GUEST_OBJDUMP)
    if(${tool})
      set(_interp_${tool} "${${tool}}")
    else()
      set(_interp_${tool} "")
    endif()
  endforeach()
  target_compile_definitions(interp_guest_test PRIVATE
    CVN_GUEST_DIR="${CMAKE_BINARY_DIR}/tests/guest"
    CVN_QEMU_PPC="${_interp_CVN_QEMU_PPC}"
    CVN_GUEST_OBJDUMP="${_interp_CVN_GUEST_OBJDUMP}")
endif()

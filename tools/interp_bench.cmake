# The interpreter's and the translated code's speed on our benchmark guest program, next to qemu-ppc's (prints
# its figures; not a test).
if(CVN_GUEST_TOOLS_FOUND)
  include(Recomp)
  cvn_recomp(interp_bench_translated ID RBEN01 IMAGE "${CMAKE_BINARY_DIR}/tests/guest/interp_bench.elf"
             ELF "${CMAKE_BINARY_DIR}/tests/guest/interp_bench.elf"
             CONFIG "${PROJECT_SOURCE_DIR}/tests/guest/recomp/bench.cfg"
             OUT "${CMAKE_CURRENT_BINARY_DIR}/recomp_bench" DEPENDS guest_interp_bench)
  add_executable(interp_bench bench/interp_bench.cpp)
  target_link_libraries(interp_bench PRIVATE interp_bench_translated rt_core)
  add_dependencies(interp_bench guest_interp_bench)
  if(CVN_QEMU_PPC)
    set(_interp_bench_qemu "${CVN_QEMU_PPC}")
  else()
    set(_interp_bench_qemu "")
  endif()
  target_compile_definitions(interp_bench PRIVATE
    CVN_INTERP_BENCH_ELF="${CMAKE_BINARY_DIR}/tests/guest/interp_bench.elf"
    CVN_QEMU_PPC="${_interp_bench_qemu}")
  cvn_bench_test(interp_bench SEEN "translated: .* results identical"
                 LAST "^(interpreter time / qemu-ppc time: [0-9.]+. results identical|qemu-ppc: not installed.*)$")
endif()

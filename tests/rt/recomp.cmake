# The translator: our guest programs translated at build time and run against the interpreter, the control-flow
# forms, the special sites, hooks, discovery and the coverage report.
if(CVN_GUEST_TOOLS_FOUND)
  include(Recomp)
  set(_rg "${CMAKE_BINARY_DIR}/tests/guest")
  set(_rc "${PROJECT_SOURCE_DIR}/tests/guest/recomp")
  cvn_recomp(recomp_rel_int ID RINT01 IMAGE "${_rg}/interp_int.elf" ELF "${_rg}/interp_int.elf"
             CONFIG "${_rc}/int.cfg" OUT "${CMAKE_CURRENT_BINARY_DIR}/recomp_int" DEPENDS guest_interp_int)
  cvn_recomp(recomp_rel_flow ID RFLW01 IMAGE "${_rg}/recomp_flow.elf" ELF "${_rg}/recomp_flow.elf"
             CONFIG "${_rc}/flow.cfg" OUT "${CMAKE_CURRENT_BINARY_DIR}/recomp_flow" GROUPS 2
             DEPENDS guest_recomp_flow)
  cvn_recomp(recomp_rel_flowd ID RFLD01 IMAGE "${_rg}/recomp_flow.dol" DISCOVER
             CONFIG "${_rc}/flow_discovered.cfg" OUT "${CMAKE_CURRENT_BINARY_DIR}/recomp_flowd" GROUPS 2
             DEPENDS guest_recomp_flow)
  cvn_recomp(recomp_rel_tables ID RTAB01 IMAGE "${_rg}/recomp_flow.elf" ELF "${_rg}/recomp_flow.elf"
             CONFIG "${_rc}/tables.cfg" OUT "${CMAKE_CURRENT_BINARY_DIR}/recomp_tables" GROUPS 1
             DEPENDS guest_recomp_flow "${_rc}/tables_addrmap.txt")
  cvn_recomp(recomp_rel_fp ID RFPO01 IMAGE "${_rg}/interp_fp.elf" ELF "${_rg}/interp_fp.elf"
             CONFIG "${_rc}/fp.cfg" OUT "${CMAKE_CURRENT_BINARY_DIR}/recomp_fp" GROUPS 2 DEPENDS guest_interp_fp)
  cvn_recomp(recomp_rel_ps ID RPSQ01 IMAGE "${_rg}/recomp_ps.elf" ELF "${_rg}/recomp_ps.elf"
             CONFIG "${_rc}/ps.cfg" OUT "${CMAKE_CURRENT_BINARY_DIR}/recomp_ps" GROUPS 1 DEPENDS guest_recomp_ps)
  cvn_recomp(recomp_rel_sys ID RSYS01 IMAGE "${_rg}/recomp_sys.elf" ELF "${_rg}/recomp_sys.elf"
             CONFIG "${_rc}/sys.cfg" OUT "${CMAKE_CURRENT_BINARY_DIR}/recomp_sys" GROUPS 1 DEPENDS guest_recomp_sys)
  cvn_recomp(recomp_rel_single ID RSGL01 IMAGE "${_rg}/recomp_single.elf" ELF "${_rg}/recomp_single.elf"
             CONFIG "${_rc}/single.cfg" OUT "${CMAKE_CURRENT_BINARY_DIR}/recomp_single" GROUPS 1
             DEPENDS guest_recomp_single)
  cvn_recomp(recomp_rel_faults ID RFLT01 IMAGE "${_rg}/recomp_faults.elf" ELF "${_rg}/recomp_faults.elf"
             CONFIG "${_rc}/faults.cfg" OUT "${CMAKE_CURRENT_BINARY_DIR}/recomp_faults" GROUPS 1
             DEPENDS guest_recomp_faults)
  # The benchmark program's translation is the bench's own (tools/interp_bench.cmake).

  cvn_test(recomp_flow_test SOURCES recomp_flow_test.cpp recomp_test_hook.cpp
           LIBS recomp_rel_int recomp_rel_flow recomp_rel_flowd interp_bench_translated rt_core LABELS recomp)
  add_dependencies(recomp_flow_test guest_interp_int guest_recomp_flow guest_interp_bench recomp_rel_fp recomp_rel_ps
                   recomp_rel_sys recomp_rel_single recomp_rel_faults)
  target_compile_definitions(recomp_flow_test PRIVATE
    CVN_GUEST_DIR="${_rg}" CVN_RECOMP_OUT="${CMAKE_CURRENT_BINARY_DIR}"
    CVN_BENCH_OUT="${CMAKE_BINARY_DIR}/tools")

  cvn_test(recomp_tables_test SOURCES recomp_tables_test.cpp recomp_test_hook.cpp LIBS recomp_rel_tables recomp_rel_flow rt_core test_support
           LABELS recomp)
  add_dependencies(recomp_tables_test guest_recomp_flow guest_interp_int guest_interp_fp guest_e2e_threads_fp
                   recomp_rel_int recomp_rel_fp testrel_gkve52 recomp)
  target_compile_definitions(recomp_tables_test PRIVATE
    CVN_GUEST_DIR="${_rg}" CVN_RECOMP_TOOL="$<TARGET_FILE:recomp>"
    CVN_FLOW_FUNCTIONS="${CMAKE_CURRENT_BINARY_DIR}/recomp_flow/RFLW01_functions.txt"
    CVN_INT_FUNCTIONS="${CMAKE_CURRENT_BINARY_DIR}/recomp_int/RINT01_functions.txt"
    CVN_FP_FUNCTIONS="${CMAKE_CURRENT_BINARY_DIR}/recomp_fp/RFPO01_functions.txt"
    CVN_TESTREL_FUNCTIONS="${CMAKE_CURRENT_BINARY_DIR}/testrel/GKVE52_functions.txt"
    CVN_RECOMP_CONFIGS="${_rc}" CVN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CVN_CXX="${CMAKE_CXX_COMPILER}")
  # Floating point, paired singles and the system instructions: translated against interpreted, and the
  # system forms that need the runtime (interrupt delivery inside mtmsr, rfi).
  cvn_test(recomp_fp_test SOURCES recomp_fp_test.cpp
           LIBS recomp_rel_fp recomp_rel_ps recomp_rel_sys recomp_rel_single rt_core LABELS recomp)
  add_dependencies(recomp_fp_test guest_interp_fp guest_recomp_ps guest_recomp_sys guest_recomp_single)
  target_compile_definitions(recomp_fp_test PRIVATE
    CVN_GUEST_DIR="${_rg}" CVN_RECOMP_OUT="${CMAKE_CURRENT_BINARY_DIR}")
  # Page faults in the window: what the game's handler is shown, translated against interpreted, for every
  # load and store form.
  cvn_test(recomp_mem_test SOURCES recomp_mem_test.cpp LIBS recomp_rel_faults rt_core LABELS recomp)
  add_dependencies(recomp_mem_test guest_recomp_faults)
  target_compile_definitions(recomp_mem_test PRIVATE
    CVN_GUEST_DIR="${_rg}" CVN_RECOMP_OUT="${CMAKE_CURRENT_BINARY_DIR}")
  # Single-precision work on float copies of the registers: translated against interpreted with and without
  # the host's fused forms, results from host arithmetic, the generated forms, and the hand-over to the
  # interpreter when a loop's register stops holding a single.
  cvn_test(recomp_single_test SOURCES recomp_single_test.cpp LIBS recomp_rel_single rt_core LABELS recomp)
  add_dependencies(recomp_single_test guest_recomp_single)
  target_compile_definitions(recomp_single_test PRIVATE
    CVN_GUEST_DIR="${_rg}" CVN_RECOMP_OUT="${CMAKE_CURRENT_BINARY_DIR}")
endif()

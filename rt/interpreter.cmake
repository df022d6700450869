# The interpreter's disassembler, beside interpreter.cpp. The interpreter must round exactly as the translated
# code does: no fused multiply-add unless the guest instruction is one.
target_sources(rt_core PRIVATE "${CMAKE_CURRENT_LIST_DIR}/interp_disasm.cpp")
set_source_files_properties("${CMAKE_CURRENT_LIST_DIR}/interpreter.cpp" TARGET_DIRECTORY rt_core
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")

# Disc image formats and the disc reader.
cvn_test(disc_image_test SOURCES disc_image_test.cpp LIBS rt_disc_image disc_writers LABELS disc)
cvn_test(disc_reader_test SOURCES disc_reader_test.cpp LIBS rt_core disc_writers LABELS disc)
foreach(t disc_image_test disc_reader_test)
  target_compile_definitions(${t} PRIVATE CVN_RT_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data")
endforeach()

# The open and read paths under libFuzzer, for a bounded time from a seed corpus of every format. libFuzzer
# comes with clang (its runtime: Debian's libclang-rt-19-dev); the project itself is built with g++.
add_executable(disc_fuzz_seeds disc_fuzz_seeds.cpp)
target_link_libraries(disc_fuzz_seeds PRIVATE disc_writers test_support)
find_program(CVN_CLANGXX_FUZZ NAMES clang++-19)
set(_fuzz_ok FALSE)
if(CVN_CLANGXX_FUZZ)
  set(_probe "${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe")
  file(WRITE "${_probe}.cpp" "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${CVN_CLANGXX_FUZZ} -fsanitize=fuzzer,address "${_probe}.cpp" -o "${_probe}"
    RESULT_VARIABLE _probe_result OUTPUT_QUIET ERROR_QUIET)
  if(_probe_result EQUAL 0)
    set(_fuzz_ok TRUE)
  endif()
endif()
if(_fuzz_ok)
  set(_fuzz_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/disc_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/rt/disc_image.cpp ${PROJECT_SOURCE_DIR}/rt/disc_format.cpp
    ${PROJECT_SOURCE_DIR}/rt/disc_ciso.cpp
    ${PROJECT_SOURCE_DIR}/rt/disc_rvz.cpp ${PROJECT_SOURCE_DIR}/rt/disc_junk.cpp)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/disc_fuzzer
    COMMAND ${CVN_CLANGXX_FUZZ} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${PROJECT_SOURCE_DIR} ${_fuzz_sources} -lzstd -o ${CMAKE_CURRENT_BINARY_DIR}/disc_fuzzer
    DEPENDS ${_fuzz_sources} ${PROJECT_SOURCE_DIR}/rt/disc_image.h ${PROJECT_SOURCE_DIR}/rt/disc_format.h
    COMMENT "Building the disc fuzz target with clang")
  add_custom_target(disc_fuzz ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/disc_fuzzer disc_fuzz_seeds)
  # Allocations beyond 64 MiB count as findings: the formats bound every buffer well below that. The per-input
  # limit is generous because a loaded CI machine runs the sanitised target many times slower; the fixed seed
  # makes a run explore the same inputs each time (longer runs by hand explore further: drop -seed).
  set(_fuzz_dir "${CMAKE_CURRENT_BINARY_DIR}/disc_fuzz_run")
  add_test(NAME disc_fuzz COMMAND sh -c
    "rm -rf '${_fuzz_dir}' && mkdir -p '${_fuzz_dir}/seeds' '${_fuzz_dir}/new' && \
     '$<TARGET_FILE:disc_fuzz_seeds>' '${_fuzz_dir}/seeds' '${CMAKE_CURRENT_SOURCE_DIR}/data' && \
     '${CMAKE_CURRENT_BINARY_DIR}/disc_fuzzer' -seed=1 -max_total_time=30 -malloc_limit_mb=64 -timeout=120 \
       -artifact_prefix='${_fuzz_dir}/' '${_fuzz_dir}/new' '${_fuzz_dir}/seeds'")
  set_tests_properties(disc_fuzz PROPERTIES LABELS disc TIMEOUT 400)
else()
  message(STATUS "disc_fuzz: clang++-19 with libFuzzer's runtime not found; the fuzz test is skipped")
  add_test(NAME disc_fuzz COMMAND sh -c "echo 'clang++-19 with libFuzzer (libclang-rt-19-dev) not found: skipped'; exit 77")
  set_tests_properties(disc_fuzz PROPERTIES LABELS disc SKIP_RETURN_CODE 77)
endif()

# The committed junk vectors are what the reference script writes.
find_program(CVN_PYTHON3 NAMES python3)
if(CVN_PYTHON3)
  add_test(NAME disc_junk_vectors_current COMMAND sh -c
    "'${CVN_PYTHON3}' '${PROJECT_SOURCE_DIR}/tests/support/rvz_junk_vectors.py' '${CMAKE_CURRENT_BINARY_DIR}/disc_junk.bin' && \
     cmp '${CMAKE_CURRENT_BINARY_DIR}/disc_junk.bin' '${CMAKE_CURRENT_SOURCE_DIR}/data/disc_junk.bin'")
  set_tests_properties(disc_junk_vectors_current PROPERTIES LABELS disc)
endif()

# The runtime side of translated code: the entry trace and the inline forms it includes.
target_sources(rt_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/recomp_support.cpp)

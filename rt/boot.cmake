# The OS library hooks, and the presence service's level calls until they land.
target_sources(rt_core PRIVATE "${CMAKE_CURRENT_LIST_DIR}/os_hooks.cpp" "${CMAKE_CURRENT_LIST_DIR}/boot_pending.cpp")

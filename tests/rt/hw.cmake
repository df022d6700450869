add_subdirectory(hw)

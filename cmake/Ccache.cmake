# The compiler cache: every C and C++ object of this tree goes through Debian's ccache, whose folder sits in the
# dependency cache beside deps.cmake, so that a machine which has built once (the normal build or a sanitizer
# build, in any clone) compiles again only what changed. CVN_CCACHE=OFF builds without it.
option(CVN_CCACHE "Keep compiled objects in ccache's folder in the dependency cache" ON)
find_program(CVN_CCACHE_PROGRAM ccache)

if(CVN_CCACHE AND CVN_CCACHE_PROGRAM)
  get_filename_component(_ccache_dir "${CVN_DEPS_FILE}" DIRECTORY)
  set(CVN_CCACHE_DIR "${_ccache_dir}/ccache" CACHE INTERNAL "ccache's folder")
  # Paths below the source folder are hashed relative to the build folder and the build folder itself is not
  # hashed, so a clone elsewhere finds the same objects. The three builds of test.sh take about 300 MB of it
  # (compressed), well inside ccache's own limit of 5 GB, past which the oldest objects go.
  set(_launcher env "CCACHE_DIR=${CVN_CCACHE_DIR}" "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1
      "${CVN_CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
elseif(CVN_CCACHE)
  message(STATUS "ccache not found: every object is compiled (setup.sh installs it)")
endif()

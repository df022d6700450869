# Every dependency: bookworm's own packages, and what setup.sh built into its cache (named in deps.cmake).
set(CVN_DEPS_FILE "$ENV{HOME}/.cache/corvane-deps/deps.cmake" CACHE FILEPATH
    "Written by setup.sh: where SDL 3, Dawn, Dear ImGui, rcheevos and magic_enum were built")
if(NOT EXISTS "${CVN_DEPS_FILE}")
  message(FATAL_ERROR "${CVN_DEPS_FILE} is missing: run ./setup.sh first (it builds the dependencies)")
endif()
include("${CVN_DEPS_FILE}")

find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
# Debian's shared library carries XXH3's run-time dispatch (kiln/core/hash.h takes it where header and library
# link together; its static archive has none).
include(CheckSymbolExists)
set(CMAKE_REQUIRED_LIBRARIES PkgConfig::XXHASH)
check_symbol_exists(XXH3_64bits_withSeed_dispatch "xxh_x86dispatch.h" CVN_HAVE_XXH_DISPATCH)
unset(CMAKE_REQUIRED_LIBRARIES)
if(CVN_HAVE_XXH_DISPATCH)
  set_property(TARGET PkgConfig::XXHASH APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CVN_XXH_DISPATCH=1)
endif()
find_package(SQLite3 REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Freetype REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark CONFIG REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
# libcurl is loaded at run time when present; only its header is used at build time.
find_path(CVN_CURL_INCLUDE_DIR curl/curl.h REQUIRED)

find_package(SDL3 CONFIG REQUIRED PATHS "${CVN_SDL3_PREFIX}" NO_DEFAULT_PATH)
find_package(Dawn CONFIG REQUIRED PATHS "${CVN_DAWN_PREFIX}" NO_DEFAULT_PATH)

add_library(cvn_magic_enum INTERFACE)
target_include_directories(cvn_magic_enum SYSTEM INTERFACE "${CVN_MAGIC_ENUM_DIR}/include")

# Dear ImGui (docking) with its FreeType font builder and its SDL 3, SDL 2D renderer and WebGPU (Dawn) back ends.
# Its file functions are ours, over SDL streams (kiln/core/imgui_config.h), in a small library of their own so
# that everything linking ImGui gets them.
set(_im "${CVN_IMGUI_DIR}")
if(NOT EXISTS "${_im}/backends/imgui_impl_sdlrenderer3.cpp")
  message(FATAL_ERROR "${_im} lacks the SDL renderer back end: run ./setup.sh again (it adds it to the cache)")
endif()
add_library(cvn_imgui STATIC
  ${_im}/imgui.cpp ${_im}/imgui_draw.cpp ${_im}/imgui_tables.cpp ${_im}/imgui_widgets.cpp ${_im}/imgui_demo.cpp
  ${_im}/imgui_stdlib.cpp ${_im}/misc/freetype/imgui_freetype.cpp
  ${_im}/backends/imgui_impl_sdl3.cpp ${_im}/backends/imgui_impl_sdlrenderer3.cpp ${_im}/backends/imgui_impl_wgpu.cpp)
target_include_directories(cvn_imgui SYSTEM PUBLIC "${_im}" "${_im}/backends" "${_im}/misc/freetype")
target_compile_definitions(cvn_imgui PUBLIC IMGUI_ENABLE_FREETYPE IMGUI_IMPL_WEBGPU_BACKEND_DAWN
  IMGUI_USER_CONFIG="${PROJECT_SOURCE_DIR}/kiln/core/imgui_config.h")
target_compile_options(cvn_imgui PRIVATE -w)
add_library(cvn_imgui_files STATIC "${PROJECT_SOURCE_DIR}/kiln/core/imgui_files.cpp")
target_include_directories(cvn_imgui_files SYSTEM PRIVATE "${_im}")
target_compile_definitions(cvn_imgui_files PRIVATE IMGUI_USER_CONFIG="${PROJECT_SOURCE_DIR}/kiln/core/imgui_config.h")
target_compile_options(cvn_imgui_files PRIVATE -Wall -Wextra)
target_link_libraries(cvn_imgui_files PUBLIC SDL3::SDL3)
target_link_libraries(cvn_imgui PUBLIC SDL3::SDL3 dawn::webgpu_dawn Freetype::Freetype cvn_imgui_files)

# rcheevos has no build system of its own in the source package: its src/ compiled as one library.
file(GLOB_RECURSE _rc_sources CONFIGURE_DEPENDS "${CVN_RCHEEVOS_DIR}/src/*.c")
list(FILTER _rc_sources EXCLUDE REGEX "rc_client_raintegration\\.c$|rc_libretro\\.c$")
add_library(cvn_rcheevos STATIC ${_rc_sources})
target_include_directories(cvn_rcheevos SYSTEM PUBLIC "${CVN_RCHEEVOS_DIR}/include")
target_include_directories(cvn_rcheevos PRIVATE "${CVN_RCHEEVOS_DIR}/src")
target_compile_definitions(cvn_rcheevos PUBLIC RC_CLIENT_SUPPORTS_HASH RC_DISABLE_LUA)
target_compile_options(cvn_rcheevos PRIVATE -w)

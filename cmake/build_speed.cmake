# Compile-time savings for a small CI machine. nlohmann/json (and gtest in the
# tests) is in almost every translation unit, and parsing it again each time
# is a large part of the build. On by default for a native build; a cross
# build (mingw) has it off unless configured with -DVORLANE_PCH=ON.
if(CMAKE_CROSSCOMPILING)
  option(VORLANE_PCH "Precompile the third-party headers most translation units include" OFF)
else()
  option(VORLANE_PCH "Precompile the third-party headers most translation units include" ON)
endif()

set(VORLANE_PCH_STD <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional>
  <stdexcept> <string> <string_view> <vector>)

# Precompiles HEADERS... for TARGET's own sources (its flags only, so the
# sanitizer and fuzz builds each get their own).
function(vorlane_precompile target)
  if(VORLANE_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# TARGET uses FROM's precompiled header: only for targets compiled with the
# same flags (the test executables and their support library).
function(vorlane_reuse_precompiled target from)
  if(VORLANE_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

# ld.gold links in about half the CPU time of ld.bfd; only for a native ELF
# build with g++ (a cross toolchain brings its own linker; clang's sanitizer
# runtimes make gold warn hundreds of times). -DVORLANE_GOLD=OFF for ld.bfd.
option(VORLANE_GOLD "Link with ld.gold where the compiler can" ON)
if(VORLANE_GOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=gold VORLANE_HAS_GOLD)
  if(VORLANE_HAS_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

# Debug sections compressed (zlib) in objects and binaries: a build tree a
# third of the size, on a CI machine whose disk may be small; gdb and the
# sanitizers read them as they are.
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  include(CheckCXXCompilerFlag)
  include(CheckLinkerFlag)
  check_cxx_compiler_flag(-gz VORLANE_HAS_GZ)
  check_linker_flag(CXX -gz VORLANE_LINKER_HAS_GZ)
  if(VORLANE_HAS_GZ AND VORLANE_LINKER_HAS_GZ)
    add_compile_options(-gz)
    add_link_options(-gz)
  endif()
endif()

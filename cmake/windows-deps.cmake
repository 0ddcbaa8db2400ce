# Dependencies of the Windows cross build (cmake/mingw-w64-x86_64.cmake).
# Boost, nlohmann-json and CLI11 are header-only: they come from a staging
# folder in the build tree holding links to just those three of /usr/include,
# as targets of our own (Debian's nlohmann config would add /usr/include, and
# with it glibc's headers). GoogleTest is built from Debian's sources. No
# OpenSSL here: the tests' TLS side runs as a Linux helper (vorlane-tls-front).
set(VORLANE_CROSS_INCLUDE ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${VORLANE_CROSS_INCLUDE})
foreach(dir boost nlohmann CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${VORLANE_CROSS_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(vorlane_cross_headers INTERFACE)
target_include_directories(vorlane_cross_headers SYSTEM INTERFACE ${VORLANE_CROSS_INCLUDE})

add_library(Boost::headers INTERFACE IMPORTED)
# Asio's sockets and its wake-ups on Windows.
target_link_libraries(Boost::headers INTERFACE vorlane_cross_headers ws2_32 mswsock)
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE vorlane_cross_headers)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_link_libraries(CLI11::CLI11 INTERFACE vorlane_cross_headers)

find_package(Threads REQUIRED)

# GoogleTest for mingw, from Debian's sources, into this build tree.
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
  if(TARGET ${t} AND NOT TARGET GTest::${t})
    add_library(GTest::${t} ALIAS ${t})
  endif()
endforeach()

# ctest runs the .exe tests under Wine, in a prefix of this build tree's own.
set(VORLANE_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/wine-run;${VORLANE_WINE_PREFIX})

# The tests name files of the source and build trees: seen from Windows under
# Wine, the Unix root is drive Z:.
set(VORLANE_TEST_SOURCE_DIR "Z:${CMAKE_SOURCE_DIR}")
set(VORLANE_TEST_BINARY_DIR "Z:${CMAKE_BINARY_DIR}")

# -O1 without debug information: about half the compile time of -O2 -g for
# the cross build on a small CI machine, and mingw's DWARF would make the
# static test executables several times larger.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -DNDEBUG")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -DNDEBUG")
# The release build (scripts/package-windows) is of the product only.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")

# vorlane.exe's resources (its manifest and version, linked with windres), and
# what `cpack` makes of a Windows build: a zip to unpack anywhere and a per-user
# NSIS installer (packaging/windows/NSIS.template.in), each holding vorlane.exe,
# both READMEs and the licence.
enable_language(RC)
string(REPLACE "." "," VORLANE_VERSION_COMMAS "${PROJECT_VERSION},0")
set(VORLANE_VERSION_4 "${PROJECT_VERSION}.0")
set(VORLANE_MANIFEST ${CMAKE_BINARY_DIR}/generated/vorlane.exe.manifest)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/vorlane.exe.manifest.in ${VORLANE_MANIFEST} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/vorlane.rc.in ${CMAKE_BINARY_DIR}/generated/vorlane.rc @ONLY)
# An object library, so that any program that should start as vorlane.exe
# does (a test's own, say) links the same resources.
add_library(vorlane_resources OBJECT ${CMAKE_BINARY_DIR}/generated/vorlane.rc)
set_source_files_properties(${CMAKE_BINARY_DIR}/generated/vorlane.rc PROPERTIES OBJECT_DEPENDS ${VORLANE_MANIFEST})
target_link_libraries(vorlane PRIVATE vorlane_resources)

install(TARGETS vorlane RUNTIME DESTINATION .)
file(GLOB VORLANE_READMES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README*.md)
install(FILES ${VORLANE_READMES} DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
# `cpack` after building only vorlane.exe (a release tree builds no tests).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_PACKAGE_NAME vorlane)
set(CPACK_PACKAGE_VENDOR "Seed 45443aa7 maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME vorlane-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY vorlane)
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_SOURCE_DIR}/packaging/windows)
# The installer is named apart from the zip.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/windows/cpack-options.cmake)
include(CPack)

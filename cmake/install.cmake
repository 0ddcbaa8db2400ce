# What `cmake --install` and `cpack -G DEB` put in place: the CLI, its manual
# page and shell completion (both written at build time by the built CLI from
# its own help and definition, so they cannot drift from its options) and the
# README(s). Nothing else: no library, header, test or benchmark.
include(GNUInstallDirs)

find_program(HELP2MAN help2man REQUIRED)
set(VORLANE_MAN_PAGE ${CMAKE_BINARY_DIR}/share/vorlane.1)
set(VORLANE_BASH_COMPLETION ${CMAKE_BINARY_DIR}/share/bash/vorlane)
set(VORLANE_ZSH_COMPLETION ${CMAKE_BINARY_DIR}/share/zsh/_vorlane)
add_custom_command(
  OUTPUT ${VORLANE_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E env HELP2MAN=${HELP2MAN}
          ${CMAKE_SOURCE_DIR}/cmake/man-page $<TARGET_FILE:vorlane> ${PROJECT_VERSION} ${VORLANE_MAN_PAGE}
  DEPENDS vorlane ${CMAKE_SOURCE_DIR}/cmake/man-page ${CMAKE_SOURCE_DIR}/cmake/help-pages
  COMMENT "Writing the manual page with help2man"
  VERBATIM)
foreach(shell bash zsh)
  string(TOUPPER ${shell} SHELL)
  add_custom_command(
    OUTPUT ${VORLANE_${SHELL}_COMPLETION}
    COMMAND sh -c "\"$1\" completion $2 >\"$3\"" sh $<TARGET_FILE:vorlane> ${shell} ${VORLANE_${SHELL}_COMPLETION}
    DEPENDS vorlane
    COMMENT "Writing the ${shell} completion"
    VERBATIM)
endforeach()
add_custom_target(vorlane_generated_files ALL
  DEPENDS ${VORLANE_MAN_PAGE} ${VORLANE_BASH_COMPLETION} ${VORLANE_ZSH_COMPLETION})

install(TARGETS vorlane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VORLANE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VORLANE_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${VORLANE_ZSH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
# README.md and its translations, whichever are there.
file(GLOB VORLANE_READMES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README*.md)
install(FILES ${VORLANE_READMES} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vorlane maintainers <maintainers@users.noreply.c-seed-45443aa7.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "storage state and first Rufus request from a logged-in Chrome/Edge")
set(CPACK_PACKAGE_DESCRIPTION
  "vorlane attaches to a Chrome or Edge in which a person logged in to an Amazon marketplace, over the
Chrome DevTools Protocol, or launches one on a profile it owns, and returns the browser's storage state
and the first genuine Rufus streaming request a product page sends. It watches tabs and requests, never
types or clicks, and closes only what it launched.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Depends computed by dpkg-shlibdeps from the binary's own libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium | google-chrome-stable | microsoft-edge-stable")
include(CPack)

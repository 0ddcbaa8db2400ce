# What `cmake --install` and `cpack -G DEB` put in place: the CLI, its manual
# page and shell completion (both written at build time by the built CLI from
# its own help and definition, so they cannot drift from its options), the
# README(s), the copyright file and the changelog. Nothing else: no library,
# header, test or benchmark.
include(GNUInstallDirs)

find_program(HELP2MAN help2man REQUIRED)
set(VORLANE_MAN_PAGE ${CMAKE_BINARY_DIR}/share/vorlane.1.gz)
set(VORLANE_BASH_COMPLETION ${CMAKE_BINARY_DIR}/share/bash/vorlane)
set(VORLANE_ZSH_COMPLETION ${CMAKE_BINARY_DIR}/share/zsh/_vorlane)
add_custom_command(
  OUTPUT ${VORLANE_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E env HELP2MAN=${HELP2MAN}
          ${CMAKE_SOURCE_DIR}/cmake/man-page $<TARGET_FILE:vorlane> ${PROJECT_VERSION} ${VORLANE_MAN_PAGE}
  DEPENDS vorlane ${CMAKE_SOURCE_DIR}/cmake/man-page ${CMAKE_SOURCE_DIR}/cmake/help-pages
          ${CMAKE_SOURCE_DIR}/cmake/man-page.h2m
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
# The changelog's latest entry is this version: a release cannot ship the last one's.
set(VORLANE_CHANGELOG_SOURCE ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
set(VORLANE_CHANGELOG ${CMAKE_BINARY_DIR}/share/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VORLANE_CHANGELOG_SOURCE})
file(STRINGS ${VORLANE_CHANGELOG_SOURCE} VORLANE_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT VORLANE_CHANGELOG_TOP MATCHES "^vorlane \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with \"${VORLANE_CHANGELOG_TOP}\", "
    "not an entry for ${PROJECT_VERSION}")
endif()
add_custom_command(
  OUTPUT ${VORLANE_CHANGELOG}
  COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${VORLANE_CHANGELOG_SOURCE} ${VORLANE_CHANGELOG}
  DEPENDS ${VORLANE_CHANGELOG_SOURCE}
  VERBATIM)
add_custom_target(vorlane_generated_files ALL
  DEPENDS ${VORLANE_MAN_PAGE} ${VORLANE_BASH_COMPLETION} ${VORLANE_ZSH_COMPLETION} ${VORLANE_CHANGELOG})

install(TARGETS vorlane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VORLANE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VORLANE_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${VORLANE_ZSH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
# README.md and its translations, whichever are there.
file(GLOB VORLANE_READMES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README*.md)
install(FILES ${VORLANE_READMES} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The licence in Debian's form (it names /usr/share/common-licenses/Apache-2.0
# rather than holding a second copy of the text).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${VORLANE_CHANGELOG}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Seed 45443aa7 maintainers <maintainers@users.noreply.c-seed-45443aa7.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "storage state and first Rufus request from a logged-in Chrome/Edge")
# Lines of at most 80 columns, as dpkg shows them.
set(CPACK_PACKAGE_DESCRIPTION
  "vorlane attaches to a Chrome or Edge in which a person logged in to an Amazon
marketplace, over the Chrome DevTools Protocol, or launches one on a profile it
owns, and returns the browser's storage state and the first genuine Rufus
streaming request a product page sends. It watches tabs and requests, never
types or clicks, and closes only what it launched.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Depends computed by dpkg-shlibdeps from the binary's own libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium | google-chrome-stable | microsoft-edge-stable, bash-completion")
include(CPack)

# What a new site starts from, staged in the build tree as it is installed
# (share/qorvex and share/man), so that the build's own qorvex-mksite, the
# tests and the demo use exactly what an install gives an operator:
#   share/qorvex/qvstrings.bin, text/, help/, qorvex.conf.sample
#   share/man/man5/qorvex.conf.5, man5/qorvex-templates.5, man8/qorvex.8,
#   man8/qorvex-mksite.8,
#   man7/qorvex-site.7, man1/qvstrc.1
# The sample configuration and the keyword section of qorvex.conf(5) are
# written from doc/keywords.txt; the check below holds that list to the
# keywords the daemon's sources read.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QV_SHARE_DIR ${CMAKE_BINARY_DIR}/share/qorvex)
set(QV_MAN_DIR ${CMAKE_BINARY_DIR}/share/man)
set(QV_DOC_DIR ${PROJECT_SOURCE_DIR}/doc)
file(GLOB QV_TEXT_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/site/text/*)
file(GLOB QV_HELP_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/site/help/*)

add_custom_command(
    OUTPUT ${QV_SHARE_DIR}/qorvex.conf.sample ${QV_MAN_DIR}/man5/qorvex.conf.5
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen-config-docs.py
            ${QV_DOC_DIR}/keywords.txt ${QV_SHARE_DIR}/qorvex.conf.sample
            ${QV_DOC_DIR}/qorvex.conf.5.in ${QV_MAN_DIR}/man5/qorvex.conf.5
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/gen-config-docs.py ${QV_DOC_DIR}/keywords.txt
            ${QV_DOC_DIR}/qorvex.conf.5.in
    COMMENT "Writing the sample configuration and qorvex.conf(5)"
    VERBATIM)
add_custom_command(
    OUTPUT ${QV_SHARE_DIR}/text.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QV_SHARE_DIR}/text ${QV_SHARE_DIR}/help
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/site/text ${QV_SHARE_DIR}/text
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/site/help ${QV_SHARE_DIR}/help
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/qvstrings.bin ${QV_SHARE_DIR}/qvstrings.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_MAN_DIR}/man8 ${QV_MAN_DIR}/man7 ${QV_MAN_DIR}/man5
            ${QV_MAN_DIR}/man1
    COMMAND ${CMAKE_COMMAND} -E copy ${QV_DOC_DIR}/qorvex-templates.5 ${QV_MAN_DIR}/man5/
    COMMAND ${CMAKE_COMMAND} -E copy ${QV_DOC_DIR}/qorvex.8 ${QV_DOC_DIR}/qorvex-mksite.8 ${QV_MAN_DIR}/man8/
    COMMAND ${CMAKE_COMMAND} -E copy ${QV_DOC_DIR}/qorvex-site.7 ${QV_MAN_DIR}/man7/
    COMMAND ${CMAKE_COMMAND} -E copy ${QV_DOC_DIR}/qvstrc.1 ${QV_MAN_DIR}/man1/
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/tools/qorvex-mksite ${CMAKE_BINARY_DIR}/qorvex-mksite
    COMMAND ${CMAKE_COMMAND} -E touch ${QV_SHARE_DIR}/text.stamp
    DEPENDS ${QV_TEXT_FILES} ${QV_HELP_FILES} ${CMAKE_BINARY_DIR}/qvstrings.bin
            ${QV_DOC_DIR}/qorvex.8 ${QV_DOC_DIR}/qorvex-mksite.8 ${QV_DOC_DIR}/qorvex-site.7
            ${QV_DOC_DIR}/qvstrc.1 ${QV_DOC_DIR}/qorvex-templates.5 ${PROJECT_SOURCE_DIR}/tools/qorvex-mksite
    COMMENT "Staging the default texts of a new site"
    VERBATIM)
add_custom_target(site_defaults ALL
    DEPENDS ${QV_SHARE_DIR}/qorvex.conf.sample ${QV_SHARE_DIR}/text.stamp qvstrings)

install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/qorvex-mksite DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QV_SHARE_DIR}/qorvex.conf.sample DESTINATION ${CMAKE_INSTALL_DATADIR}/qorvex)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/site/text ${PROJECT_SOURCE_DIR}/site/help
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qorvex)
install(FILES ${QV_MAN_DIR}/man5/qorvex.conf.5 ${QV_DOC_DIR}/qorvex-templates.5
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${QV_DOC_DIR}/qorvex.8 ${QV_DOC_DIR}/qorvex-mksite.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${QV_DOC_DIR}/qorvex-site.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
install(FILES ${QV_DOC_DIR}/qvstrc.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Every keyword the daemon reads has its entry in the list, the sample and
# the manual page, and the list names no keyword the daemon never reads.
add_test(NAME docs.config_keywords
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/config-keywords.py
                 ${PROJECT_SOURCE_DIR}/src --check ${QV_DOC_DIR}/keywords.txt
                 ${QV_SHARE_DIR}/qorvex.conf.sample ${QV_MAN_DIR}/man5/qorvex.conf.5)

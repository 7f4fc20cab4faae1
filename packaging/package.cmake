# What `cmake --install` lays out beyond the executables, and how CPack makes
# packages of it (scripts/package.sh runs both): on Linux two Debian packages,
# voice-input (the tool, its model installer, the manual pages and the
# documentation) and voice-input-replay; on macOS one tarball of the tool.
# The version is the project's.

set(CPACK_PACKAGE_NAME voice-input)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "voice-input developers")
set(CPACK_PACKAGE_CONTACT "voice-input developers <voice-input@users.noreply.github.com>")
# Each Debian package has a summary of its own, its description's first line:
# CPack puts this one before every description unless it is CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(APPLE)
  # The host app's copy: the executable, the host guide, and the executable's
  # SHA-256, taken after the installed copy is signed again. Only the archive
  # gets the last two: a plain `cmake --install` leaves them out.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/host-integration.md DESTINATION .
          COMPONENT archive EXCLUDE_FROM_ALL)
  install(CODE [[
    set(tool "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/voice-input")
    file(SHA256 "${tool}" digest)
    file(WRITE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/voice-input.sha256"
         "${digest}  bin/voice-input\n")
  ]] COMPONENT archive EXCLUDE_FROM_ALL)
  if(VOICE_INPUT_UNIVERSAL)
    set(voice_input_mac_arch universal)
  else()
    set(voice_input_mac_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL tool archive)
  set(CPACK_PACKAGE_FILE_NAME "voice-input-${PROJECT_VERSION}-macos-${voice_input_mac_arch}")
  include(CPack)
  return()
endif()

set(voice_input_doc ${CMAKE_INSTALL_DATADIR}/doc)
set(voice_input_private ${CMAKE_INSTALL_PREFIX}/lib/voice-input)
set(voice_input_out ${PROJECT_BINARY_DIR}/packaging)

# The model installer: the installed one with the installed checker, and,
# with the tests, one that installs into a folder of the build tree with the
# built checker.
install(TARGETS voice-input-check-model RUNTIME DESTINATION ${voice_input_private} COMPONENT tool)
set(VOICE_INPUT_MODEL_CHECKER ${voice_input_private}/voice-input-check-model)
configure_file(${CMAKE_CURRENT_LIST_DIR}/voice-input-install-model.in
               ${voice_input_out}/voice-input-install-model @ONLY)
install(PROGRAMS ${voice_input_out}/voice-input-install-model
        DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tool)

# Manual pages and the changelog, configured with this build's folders and
# compressed as Debian wants them: -n keeps the time out, so the same source
# gives the same bytes. SOURCE_DATE_EPOCH, when set, dates them.
string(TIMESTAMP VOICE_INPUT_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP VOICE_INPUT_MAN_DATE "%B %d, %Y" UTC)
set(VOICE_INPUT_DOC_DIR ${CMAKE_INSTALL_FULL_DATADIR}/doc/voice-input)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${voice_input_out}/changelog @ONLY)
set(voice_input_pages voice-input.1 voice-input-replay.1 voice-input-install-model.8)
foreach(page IN LISTS voice_input_pages)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/man/${page} ${voice_input_out}/${page} @ONLY)
endforeach()
set(voice_input_compressed)
foreach(name IN LISTS voice_input_pages ITEMS changelog)
  add_custom_command(OUTPUT ${voice_input_out}/${name}.gz
    COMMAND gzip -9n -c ${voice_input_out}/${name} > ${voice_input_out}/${name}.gz
    DEPENDS ${voice_input_out}/${name} VERBATIM)
  list(APPEND voice_input_compressed ${voice_input_out}/${name}.gz)
endforeach()
add_custom_target(voice_input_package_files ALL DEPENDS ${voice_input_compressed})
install(FILES ${voice_input_out}/voice-input.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${voice_input_out}/voice-input-install-model.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT tool)
install(FILES ${voice_input_out}/voice-input-replay.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT replay)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/host-integration.md
        ${CMAKE_CURRENT_LIST_DIR}/copyright ${voice_input_out}/changelog.gz
        DESTINATION ${voice_input_doc}/voice-input COMPONENT tool)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${voice_input_out}/changelog.gz
        DESTINATION ${voice_input_doc}/voice-input-replay COMPONENT replay)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian/voice-input
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT tool)

# A stripped install (CPack's) strips as dh_strip does: a plain strip leaves
# the compilers' notes in.
foreach(binary IN ITEMS "tool;\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/voice-input"
                        "replay;\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/voice-input-replay"
                        "tool;${VOICE_INPUT_MODEL_CHECKER}")
  list(GET binary 0 component)
  list(GET binary 1 path)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}${path}\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool replay)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME voice-input)
set(CPACK_DEBIAN_REPLAY_PACKAGE_NAME voice-input-replay)
set(CPACK_DEBIAN_REPLAY_PACKAGE_SECTION devel)
# libpulse and libsoxr are opened at run time, out of dpkg-shlibdeps' sight;
# scripts/package.sh works out their versions (packaging/dlopen-depends.sh).
set(VOICE_INPUT_DLOPEN_DEPENDS "" CACHE STRING
    "Depends of the libraries voice-input opens at run time")
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${VOICE_INPUT_DLOPEN_DEPENDS}")
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS "sphinxbase-utils, unzip")
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "offline Russian speech to JSON lines for a host application
voice-input listens to the default PulseAudio source once, recognizes
Russian offline with PocketSphinx, and writes what it hears as JSON lines
on standard output: ready, partial transcripts, then one final transcript
or error. It decides by itself when the speaker has stopped. A host
application starts it as a child process and reads its output.
.
Debian ships no Russian model: voice-input-install-model lays one out
under /var/lib/voice-input/models.")
set(CPACK_DEBIAN_REPLAY_DESCRIPTION "scripted voice-input, for a host's integration tests
voice-input-replay runs voice-input on a scripted platform: no microphone,
no recognizer. A scenario file says how the platform behaves; it then
prints exactly the lines, and exits with the status, that voice-input would
for that behaviour, in real time.")
include(CPack)

if(VOICE_INPUT_BUILD_TESTS)
  pkg_get_variable(voice_input_pocketsphinx_models pocketsphinx modeldir)
  set(VOICE_INPUT_INSTALLER_TEST_ROOT ${PROJECT_BINARY_DIR}/installer-test)
  set(VOICE_INPUT_MODEL_DIR_SAVED ${VOICE_INPUT_MODEL_DIR})
  set(VOICE_INPUT_MODEL_DIR ${VOICE_INPUT_INSTALLER_TEST_ROOT}/models)
  set(VOICE_INPUT_MODEL_CHECKER "$<TARGET_FILE:voice-input-check-model>")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/voice-input-install-model.in
                 ${voice_input_out}/voice-input-install-model-test.in @ONLY)
  set(VOICE_INPUT_MODEL_DIR ${VOICE_INPUT_MODEL_DIR_SAVED})
  file(GENERATE OUTPUT ${voice_input_out}/voice-input-install-model-test
       INPUT ${voice_input_out}/voice-input-install-model-test.in
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  add_test(NAME InstallModel.Archives
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_model_test.sh
            ${voice_input_out}/voice-input-install-model-test $<TARGET_FILE:voice-input-check-model>
            ${VOICE_INPUT_INSTALLER_TEST_ROOT}
            ${voice_input_pocketsphinx_models}/en-us ${PROJECT_SOURCE_DIR}/models/ru-RU-test)

  # The manual pages: clean for mandoc's linter and for groff.
  foreach(page IN LISTS voice_input_pages)
    add_test(NAME ManualPage.${page}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/lint_manual_page.sh ${voice_input_out}/${page})
  endforeach()
endif()
